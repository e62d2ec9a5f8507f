#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and uses what was installed as an operator would:
# the installed kelvara prints a real report, kelvara-export a JSON document, the installed sample
# platform is the built-in one, every file comes with one of the documented install components,
# man shows every page, the catalogue is where the C library looks, and the bash completions load
# (also through bash-completion's own loader) and complete.
#
#   install-test.sh BUILD_DIR PREFIX BINDIR SBINDIR MANDIR DATADIR LOCALEDIR WITH_AGENT
#
# BINDIR, SBINDIR, MANDIR and DATADIR are relative to PREFIX as GNUInstallDirs gives them (or absolute);
# LOCALEDIR is absolute; WITH_AGENT is 1 when rhm-agent is built.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
build_dir=$1
prefix=$2
with_agent=$8
test_label=FAIL

work_dir install
destdir=$work/root

# An installation directory as it lands under DESTDIR.
installed() {
    case $1 in
    /*) echo "$destdir$1" ;;
    *) echo "$destdir$prefix/$1" ;;
    esac
}
bindir=$(installed "$3")
sbindir=$(installed "$4")
mandir=$(installed "$5")
datadir=$(installed "$6")
localedir=$destdir$7

if ! DESTDIR=$destdir cmake --install "$build_dir" >"$destdir.log" 2>&1; then
    echo "FAIL: cmake --install:"
    sed 's/^/    /' "$destdir.log"
    rm -f "$destdir.log"
    exit 1
fi
rm -f "$destdir.log"

for program in kelvara kelvara-export; do
    [ -x "$bindir/$program" ] || fail "$program is not installed in $bindir"
done
# The daemon is a system program.
if [ "$with_agent" = 1 ]; then
    [ -x "$sbindir/rhm-agent" ] || fail "rhm-agent is not installed in $sbindir"
    # The systemd units, under the prefix, naming the program where it was installed.
    for unit in rhm-agent.service rhm-agent.socket; do
        [ -f "$destdir$prefix/lib/systemd/system/$unit" ] || fail "$unit is not installed"
    done
    grep -q "^ExecStart=${sbindir#"$destdir"}/rhm-agent\$" "$destdir$prefix/lib/systemd/system/rhm-agent.service" ||
        fail "rhm-agent.service does not start ${sbindir#"$destdir"}/rhm-agent"
fi
pages="man1/kelvara.1 man1/kelvara-export.1"
[ "$with_agent" = 1 ] && pages="$pages man8/rhm-agent.8"
for page in $pages; do
    [ -f "$mandir/$page" ] || fail "$page is not installed in $mandir"
done
sample=$datadir/kelvara/sample-platform.json
completions=$datadir/bash-completion/completions
schema=$datadir/kelvara/kelvara-export.schema.json
catalogue=$localedir/de/LC_MESSAGES/ORVL_QMX.mo
for file in "$sample" "$completions/kelvara" "$completions/kelvara-export" "$completions/rhm-agent" \
    "$schema" "$catalogue" "${catalogue%/*}/kelvara-platform.mo" "${catalogue%/*}/rhm-agent.mo"; do
    [ -f "$file" ] || fail "${file#"$destdir"} is not installed"
done
[ "$failed" = 0 ] || exit 1

# Every file belongs to one of the known components, and the components installed one by one
# give the whole installation. Component names as cmake_install.cmake tests them ("Unspecified"
# for an install() that names none).
components=$(find "$build_dir" -name cmake_install.cmake -exec \
    grep -ho 'CMAKE_INSTALL_COMPONENT STREQUAL "[^"]*"' {} + | sed 's/.*"\(.*\)"/\1/' | sort -u)
(cd "$destdir" && find . ! -type d | sort) >"$destdir.all"
: >"$destdir.parts"
for component in $components; do
    case $component in
    programs | man | completion | catalogue | systemd) ;;
    *) fail "an install() of the build has the component \"$component\", none of the documented ones" ;;
    esac
    part=$destdir.part
    if ! DESTDIR=$part cmake --install "$build_dir" --component "$component" >"$destdir.log" 2>&1; then
        fail "cmake --install --component $component:"
        sed 's/^/    /' "$destdir.log"
    fi
    [ -n "$(find "$part" ! -type d 2>/dev/null)" ] || fail "the component $component installs nothing"
    (cd "$part" && find . ! -type d) >>"$destdir.parts"
    rm -rf "$part"
done
for component in programs man completion catalogue; do
    grep -qx "$component" <<<"$components" || fail "no install() names the component $component"
done
sort "$destdir.parts" | diff -u --label "the whole installation" --label "its components" \
    "$destdir.all" - | sed 's/^/    /' >"$destdir.log" ||
    { fail "the components one by one do not give the whole installation:"; cat "$destdir.log"; }
rm -f "$destdir.log" "$destdir.all" "$destdir.parts"

# The units and the pages name the paths of the prefix given to cmake --install, not the configured
# one. The units go to systemd's folder for a system prefix, beside the rest for another prefix
# (systemctl link takes them from there), and nowhere for one under the home folder, which the
# installation says. PREFIX  UNIT_FOLDER ("-": none).
systemd_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
home=$work/home
mkdir "$home"
while read -r other unit_dir; do
    test_label="--prefix $other"
    root=$work/prefixed
    rm -rf "$root"
    : >"$root.log"
    for component in man systemd; do
        HOME=$home DESTDIR=$root cmake --install "$build_dir" --prefix "$other" \
            --component "$component" >>"$root.log" 2>&1 || fail "cmake --install --component $component failed"
    done
    page=$root$other/$5/man8/rhm-agent.8
    [ "$with_agent" = 1 ] || page=$root$other/$5/man1/kelvara.1
    grep -q "^\.It Pa $other/$6/kelvara/sample-platform.json\$" "$page" ||
        fail "${page#"$root"} does not name $other/$6/kelvara/sample-platform.json"
    [ "$with_agent" = 1 ] || continue
    if [ "$unit_dir" = - ]; then
        [ -z "$(find "$root" -name 'rhm-agent.s*')" ] || fail "units installed: $(find "$root" -name 'rhm-agent.s*')"
        grep -q "units are not installed: $other is under your home folder" "$root.log" ||
            fail "the installation does not say that the units were left out"
        unit_dir=$systemd_dir
    else
        grep -q "^ExecStart=$other/$4/rhm-agent\$" "$root$unit_dir/rhm-agent.service" ||
            fail "$unit_dir/rhm-agent.service does not start $other/$4/rhm-agent"
        [ -f "$root$unit_dir/rhm-agent.socket" ] || fail "no $unit_dir/rhm-agent.socket"
    fi
    grep -q "^\.It Pa $unit_dir/rhm-agent.service\$" "$page" || fail "rhm-agent.8 does not name $unit_dir"
done <<EOF
/usr $systemd_dir
/usr/local /usr/local/lib/systemd/system
/opt/kelvara /opt/kelvara/lib/systemd/system
$home/.local -
EOF
test_label=FAIL
rm -rf "$root" "$root.log"

# A prefix that systemd does not read: the units installed there verify as they are (their
# program and page found through the PATH, as for any program of the prefix).
if [ "$with_agent" = 1 ]; then
    opt=$work/opt
    # Not the catalogue, whose place is the system's whatever the prefix.
    for component in programs man systemd; do
        HOME=$home cmake --install "$build_dir" --prefix "$opt" --component "$component" >>"$opt.log" 2>&1 ||
            fail "cmake --install --prefix $opt --component $component: $(cat "$opt.log")"
    done
    if ! PATH=$opt/$4:$opt/$3:$PATH systemd-analyze verify "$opt/lib/systemd/system/rhm-agent.socket" \
        "$opt/lib/systemd/system/rhm-agent.service" >"$opt.log" 2>&1; then
        fail "systemd-analyze verify of the units under $opt:"
        sed 's/^/    /' "$opt.log"
    fi
    rm -rf "$opt" "$opt.log"
fi

# The installed program reports on the built-in platform, and the installed sample file is that
# same platform.
unset LANG LANGUAGE $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p') KELVARA_PLATFORM KELVARA_REQUEST_LOG
export LC_ALL=C
"$bindir/kelvara" sb0 >"$destdir/builtin.out" 2>"$destdir/builtin.err"
status=$?
if [ "$status" != 0 ] || [ -s "$destdir/builtin.err" ]; then
    fail "installed kelvara sb0: status $status"
    sed 's/^/    /' "$destdir/builtin.err"
fi
for heading in "domain    board  id     state    speed  ecache  usage" "IO Devices"; do
    grep -qx "$heading" "$destdir/builtin.out" || fail "installed kelvara sb0 prints no \"$heading\""
done
[ "$(grep -c '^dom' "$destdir/builtin.out")" -gt 0 ] || fail "installed kelvara sb0 prints no table row"
KELVARA_PLATFORM=$sample "$bindir/kelvara" sb0 >"$destdir/sample.out" 2>&1
cmp -s "$destdir/builtin.out" "$destdir/sample.out" ||
    fail "the installed sample platform gives another report than the built-in platform"

# The installed kelvara-export writes a JSON document, and the installed schema is JSON.
"$bindir/kelvara-export" sb0 sb5 2>"$destdir/export.err" | python3 -m json.tool >/dev/null ||
    fail "installed kelvara-export sb0 sb5 | python3 -m json.tool fails: $(cat "$destdir/export.err")"
python3 -m json.tool "$schema" >/dev/null || fail "the installed schema is not JSON"

# The catalogue is a valid one and holds the German usage.
msgunfmt "$catalogue" 2>/dev/null | grep -q '^msgstr "Aufruf:\\n"$' ||
    fail "the installed catalogue holds no German usage"

# The pages render.
for page in $pages; do
    name=$(basename "$page")
    if ! MANWIDTH=80 man -l "$mandir/$page" >"$destdir/page.txt" 2>"$destdir/page.err" ||
        [ -s "$destdir/page.err" ]; then
        fail "man -l $page:"
        sed 's/^/    /' "$destdir/page.err"
    fi
    for section in NAME SYNOPSIS DESCRIPTION; do
        grep -q "^$section" "$destdir/page.txt" || fail "man -l $page shows no $section"
    done
    grep -q "${name%.*}" "$destdir/page.txt" || fail "man -l $page does not name ${name%.*}"
done
MANWIDTH=80 man -l "$mandir/man1/kelvara.1" 2>/dev/null | grep -q '^EXIT STATUS' ||
    fail "man -l kelvara.1 shows no EXIT STATUS"

# The daemon's page documents every option that its help names.
if [ "$with_agent" = 1 ]; then
    MANWIDTH=200 man -l "$mandir/man8/rhm-agent.8" 2>/dev/null >"$destdir/agent-page.txt"
    options=$("$sbindir/rhm-agent" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$options" ] || fail "rhm-agent --help names no option"
    for option in $options; do
        grep -q -- "$option" "$destdir/agent-page.txt" || fail "rhm-agent.8 does not document $option"
    done
fi

# The completions load in a plain bash and complete. kelvara's offers the report types in any
# case, the domains after -d and the boards of the platform in use that belong to a domain it can
# report, none twice and nothing after -h; rhm-agent's offers the options of its own help and the
# addresses after --listen.
complete_words() {
    # complete_words COMMAND WORD...: what the completion of COMMAND offers for the last word,
    # sorted, on one line. The words are as bash hands them over, a ":" on its own (bash breaks
    # words there); COMP_LINE is the words joined by blanks, but none next to a ":".
    bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        spec=$(complete -p "$1") || exit 1
        function=${spec#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$1
        for ((i = 1; i < $#; i++)); do
            [[ ${COMP_WORDS[i]} == : || ${COMP_WORDS[i - 1]} == : ]] || COMP_LINE+=" "
            COMP_LINE+=${COMP_WORDS[i]}
        done
        COMP_POINT=${#COMP_LINE}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
    ' bash "$datadir/bash-completion/completions/$1" "$@"
}
check_completion() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] || fail "completing \"$*\"${KELVARA_PLATFORM:+ on $KELVARA_PLATFORM}: \"$got\", not \"$expected\""
}
# The built-in platform: dom1 to dom4 own SB0 to SB11; legacy (SB12, SB13) is of an older
# generation; SB14 and SB15 belong to no domain.
check_completion "byboard bydevice force query " kelvara -p ""
check_completion "byboard bydevice " kelvara -p by
check_completion "BYBOARD BYDEVICE " kelvara -p BY
check_completion "Byboard Bydevice " kelvara -vp By
check_completion "FORCE " kelvara -p F
check_completion "sb1 sb10 sb11 " kelvara -v sb1
check_completion "SB1 SB10 SB11 " kelvara SB1
check_completion "sb2 sb3 sb4 sb5 sb6 sb7 sb8 sb9 " kelvara sb1 sb0 SB10 sb011 ""
check_completion "sb10 sb11 sb4 sb5 sb6 sb7 sb8 sb9 " kelvara -- sb sb1 sb03 SB2 sb
check_completion "-d -h -p -v " kelvara -
check_completion "" kelvara -p query sb3 ""
check_completion "" kelvara -h ""
check_completion "" kelvara -vh -
check_completion "" kelvara -h sb1
check_completion "dom1 dom2 dom3 dom4 " kelvara -d ""
check_completion "dom1 " kelvara -v -d dom1
check_completion "" kelvara -d dom1 ""
# kelvara-export's long options stand for kelvara's short ones; bash breaks "--domain=" at "=".
check_completion "--domain --help --report --verbose --version -V -d -h -p -v " kelvara-export -
check_completion "--report " kelvara-export --rep
check_completion "byboard bydevice " kelvara-export --report by
check_completion "byboard bydevice " kelvara-export --report = by
check_completion "dom1 dom2 dom3 dom4 " kelvara-export --verbose --domain = ""
check_completion "" kelvara-export --domain dom1 ""
check_completion "" kelvara-export --version ""
check_completion "" kelvara-export -vV ""
check_completion "sb1 sb10 sb11 " kelvara-export --report byboard sb1
check_completion "" kelvara-export sb1 --
# A platform file of one's own, with a name that must be quoted, and its own generations.
cat >"$destdir/own.json" <<'JSON'
{ "domains": [ { "name": "lab one", "boards": [3, 14] }, { "name": "lab2", "boards": [3, 5] },
               { "name": "old", "boards": [7] } ],
  "generations": { "old": 0 },
  "boards": {} }
JSON
KELVARA_PLATFORM=$destdir/own.json check_completion "lab2 lab\\ one " kelvara -d ""
KELVARA_PLATFORM=$destdir/own.json check_completion "sb14 sb3 sb5 " kelvara sb
KELVARA_PLATFORM=$destdir/own.json check_completion "sb14 sb5 " kelvara -p byboard sb3 ""
# A platform that cannot be read as JSON, or that is no regular file (a FIFO would block a
# reader), leaves every board and no domain.
all_boards=$(printf 'sb%d ' 0 1 10 11 12 13 14 15 2 3 4 5 6 7 8 9)
printf '{ "domains": [' >"$destdir/broken.json"
mkfifo "$destdir/fifo"
for platform in "$destdir/broken.json" "$destdir/fifo" "$destdir/none.json"; do
    KELVARA_PLATFORM=$platform check_completion "$all_boards" kelvara ""
    KELVARA_PLATFORM=$platform check_completion "" kelvara -d ""
done

if [ "$with_agent" = 1 ]; then
    # The options of rhm-agent's help, as its page test reads them, and the short ones.
    options=$("$sbindir/rhm-agent" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' ')
    PATH=$sbindir:$PATH check_completion "$options" rhm-agent --
    PATH=$sbindir:$PATH check_completion "-l " rhm-agent -l
    PATH=$sbindir:$PATH check_completion "tcp: unix: " rhm-agent --listen ""
    PATH=$sbindir:$PATH check_completion "unix: " rhm-agent -t 5000 -l u
    mkdir "$destdir/run"
    touch "$destdir/run/agent.sock"
    # bash takes the word apart at ":" and replaces what follows the last one.
    PATH=$sbindir:$PATH check_completion "$destdir/run/agent.sock " \
        rhm-agent --listen unix : "$destdir/run/ag"
    PATH=$sbindir:$PATH check_completion "" rhm-agent --listen tcp : 127.0.0.1 : ""
    PATH=$sbindir:$PATH check_completion "" rhm-agent --help -
    PATH=$sbindir:$PATH check_completion "" rhm-agent --io-timeout ""
    # Folders after --root, groups after --allow-group, this host's name after --domain.
    mkdir -p "$destdir/hosts/vm1" "$destdir/hosts/vm2"
    touch "$destdir/hosts/vm-file"
    PATH=$sbindir:$PATH check_completion "$destdir/hosts/vm1 $destdir/hosts/vm2 " \
        rhm-agent --live --root "$destdir/hosts/vm"
    group=$(id -gn)
    PATH=$sbindir:$PATH check_completion "$(getent group | cut -d: -f1 | grep -x -- "$group.*" |
        sort | tr '\n' ' ')" rhm-agent --allow-group "$group"
    PATH=$sbindir:$PATH check_completion "$(uname -n) " rhm-agent --live --domain ""
fi
# kelvara-export's file loads kelvara's from beside it.
check_completion "byboard bydevice force query " kelvara-export -p ""

# bash-completion finds the installed file on its own, through XDG_DATA_DIRS.
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
    spec=$(XDG_DATA_DIRS="$datadir:/usr/share" bash --norc --noprofile -c '
        source "$1" >/dev/null 2>&1
        for program in kelvara kelvara-export rhm-agent; do
            __load_completion "$program" && complete -p "$program"
        done' bash "$loader" 2>&1)
    [ "$spec" = "complete -F _kelvara kelvara
complete -F _kelvara_export kelvara-export
complete -F _rhm_agent rhm-agent" ] ||
        fail "bash-completion does not load the installed completions: $spec"
else
    echo "note: bash-completion is not installed; its loader was not tried"
fi

finish "installed into a temporary DESTDIR and used: ok"
