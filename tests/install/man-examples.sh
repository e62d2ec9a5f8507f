#!/usr/bin/env bash
# Checks that the examples of a manual page show what kelvara really prints on the built-in
# platform, so that the page cannot drift from the program.
#
#   man-examples.sh KELVARA PAGE
#
# An example is a literal display (.Bd -literal ... .Ed) whose first line is "$ kelvara" and plain
# arguments (letters, digits, blanks and hyphens) and which holds no other "$ " line; the rest of
# the display is the standard output of that command, without trailing blanks, as mdoc writes it
# (\e for a backslash, \& before a leading period). Other displays are left alone.
#
# With KELVARA_UPDATE_MAN_EXAMPLES=1 the examples of PAGE are rewritten from the actual output
# instead, so that a deliberate change of output is one diff to review.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
kelvara=$1
page=$2

work_dir man
unset LANG LANGUAGE $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p') KELVARA_PLATFORM KELVARA_REQUEST_LOG
export LC_ALL=C

# Prints the page with every example's output replaced by the actual output, and counts the
# examples on standard error.
awk -v kelvara="$kelvara" '
    function mdoc(line) {
        sub(/[ \t]+$/, "", line)
        gsub(/\\/, "\\e", line)
        if (line ~ /^[.\047]/)
            line = "\\&" line
        return line
    }
    in_block && /^\.Ed/ {
        if (example) {
            command = kelvara " " args " 2>/dev/null"
            while ((command | getline out) > 0)
                print mdoc(out)
            close(command)
            examples++
        } else {
            printf "%s", held
        }
        in_block = 0
        print
        next
    }
    in_block && first {
        first = 0
        print
        if (match($0, /^\$ kelvara( [A-Za-z0-9 -]*)?$/)) {
            example = 1
            args = substr($0, 11)
        }
        next
    }
    in_block {
        if (/^\$ /)
            example = 0
        held = held $0 "\n"
        next
    }
    /^\.Bd -literal/ {
        in_block = 1
        first = 1
        example = 0
        held = ""
        print
        next
    }
    { print }
    END { print examples + 0 > "/dev/stderr" }
' "$page" >"$work/page" 2>"$work/count" || exit 1
count=$(cat "$work/count")

if [ "${KELVARA_UPDATE_MAN_EXAMPLES:-0}" = 1 ]; then
    cp "$work/page" "$page"
    echo "$page: $count examples rewritten"
    exit 0
fi
if [ "$count" = 0 ]; then
    echo "$page: no example of kelvara found"
    exit 1
fi
if ! cmp -s "$page" "$work/page"; then
    echo "$page: examples differ from what kelvara prints (--- page, +++ actual);"
    echo "rewrite them with KELVARA_UPDATE_MAN_EXAMPLES=1 after reviewing:"
    diff -u --label page --label actual "$page" "$work/page" | cat -A | sed -e 's/\$$//' -e 's/^/    /'
    exit 1
fi
echo "$page: $count examples show what kelvara prints"
