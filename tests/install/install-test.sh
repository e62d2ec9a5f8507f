#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and uses what was installed as an operator would:
# the installed kelvara prints a real report, kelvara-export a JSON document, the installed sample
# platform is the built-in one, man shows every page, the catalogue is where the C library looks,
# and the bash completions load (also through bash-completion's own loader) and complete.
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
destdir=$work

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
fi
pages="man1/kelvara.1 man1/kelvara-export.1"
[ "$with_agent" = 1 ] && pages="$pages man8/rhm-agent.8"
for page in $pages; do
    [ -f "$mandir/$page" ] || fail "$page is not installed in $mandir"
done
sample=$datadir/kelvara/sample-platform.json
completion=$datadir/bash-completion/completions/kelvara
export_completion=$datadir/bash-completion/completions/kelvara-export
schema=$datadir/kelvara/kelvara-export.schema.json
catalogue=$localedir/de/LC_MESSAGES/ORVL_QMX.mo
for file in "$sample" "$completion" "$export_completion" "$schema" "$catalogue"; do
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

# The completion loads in a plain bash and completes the report types and the board ids.
complete_words() {
    # complete_words COMMAND WORD...: what the completion of COMMAND (its installed file) offers
    # for the last word, sorted, on one line
    bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        spec=$(complete -p "$1") || exit 1
        function=${spec#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
    ' bash "$(dirname "$completion")/$1" "$@"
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
# kelvara-export's command line is kelvara's; its file loads kelvara's from beside it.
check_completion "byboard bydevice force query " kelvara-export -p ""
check_completion "-d -h -p -v " kelvara-export -

# bash-completion finds the installed file on its own, through XDG_DATA_DIRS.
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
    for program in kelvara kelvara-export; do
        spec=$(XDG_DATA_DIRS="$datadir:/usr/share" bash --norc --noprofile -c '
            source "$1" >/dev/null 2>&1
            __load_completion "$2" && complete -p "$2"' bash "$loader" "$program" 2>&1)
        [ "$spec" = "complete -F _kelvara $program" ] ||
            fail "bash-completion does not load the installed completion of $program: $spec"
    done
else
    echo "note: bash-completion is not installed; its loader was not tried"
fi

finish "installed into a temporary DESTDIR and used: ok"
