#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and uses what was installed as an operator would:
# the installed kelvara prints a real report, the installed sample platform is the built-in one,
# man shows both pages, the catalogue is where the C library looks, and the bash completion loads
# (also through bash-completion's own loader) and completes.
#
#   install-test.sh BUILD_DIR PREFIX BINDIR SBINDIR MANDIR DATADIR LOCALEDIR WITH_AGENT
#
# BINDIR, SBINDIR, MANDIR and DATADIR are relative to PREFIX as GNUInstallDirs gives them (or absolute);
# LOCALEDIR is absolute; WITH_AGENT is 1 when rhm-agent is built.
set -u
build_dir=$1
prefix=$2
with_agent=$8

destdir=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-install.XXXXXX") || exit 1
trap 'rm -rf "$destdir"' EXIT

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

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

if ! DESTDIR=$destdir cmake --install "$build_dir" >"$destdir.log" 2>&1; then
    echo "FAIL: cmake --install:"
    sed 's/^/    /' "$destdir.log"
    rm -f "$destdir.log"
    exit 1
fi
rm -f "$destdir.log"

[ -x "$bindir/kelvara" ] || fail "kelvara is not installed in $bindir"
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
pages="man1/kelvara.1"
[ "$with_agent" = 1 ] && pages="$pages man8/rhm-agent.8"
for page in $pages; do
    [ -f "$mandir/$page" ] || fail "$page is not installed in $mandir"
done
sample=$datadir/kelvara/sample-platform.json
completion=$datadir/bash-completion/completions/kelvara
catalogue=$localedir/de/LC_MESSAGES/ORVL_QMX.mo
for file in "$sample" "$completion" "$catalogue"; do
    [ -f "$file" ] || fail "${file#"$destdir"} is not installed"
done
[ "$failed" = 0 ] || exit 1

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

# The completion loads in a plain bash and completes the report types and the board ids.
complete_words() {
    # complete_words WORD...: what the completion offers for the last word, sorted, on one line
    bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        spec=$(complete -p kelvara) || exit 1
        function=${spec#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "$function" kelvara "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
    ' bash "$completion" "$@"
}
check_completion() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] || fail "completing \"$*\": \"$got\", not \"$expected\""
}
check_completion "byboard bydevice force query " kelvara -p ""
check_completion "byboard bydevice " kelvara -p by
check_completion "sb1 sb10 sb11 sb12 sb13 sb14 sb15 " kelvara -v sb1
check_completion "-d -h -p -v " kelvara -
check_completion "" kelvara -p query sb3 ""

# bash-completion finds the installed file on its own, through XDG_DATA_DIRS.
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
    spec=$(XDG_DATA_DIRS="$datadir:/usr/share" bash --norc --noprofile -c '
        source "$1" >/dev/null 2>&1
        __load_completion kelvara && complete -p kelvara' bash "$loader" 2>&1)
    [ "$spec" = "complete -F _kelvara kelvara" ] ||
        fail "bash-completion does not load the installed completion: $spec"
else
    echo "note: bash-completion is not installed; its loader was not tried"
fi

[ "$failed" = 0 ] && echo "installed into a temporary DESTDIR and used: ok"
exit "$failed"
