#!/usr/bin/env bash
# Runs every golden case with kelvara under valgrind's memcheck and fails on any invalid read or
# write, invalid free or use of uninitialised memory. The cases' expected files are compared as
# usual, so a report that memcheck changes fails too.
#
#   run-memcheck.sh KELVARA CASES_DIR [JOBS]
#
# A kelvara script first on PATH runs the real program under valgrind. Leaks are not errors:
# kelvara keeps its report memory until it exits, by design. Exit 77 (skipped) without valgrind.
set -u

kelvara=$1
cases_dir=$2
jobs=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../golden/run-case.sh

command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-memcheck.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/logs" "$work/runs"

# One log per kelvara process. The log goes to a descriptor of its own: with --log-file,
# valgrind leaves the file open on the lowest free descriptor, which is standard output when a
# case closes it, and the report would land in the log. valgrind finds the program on PATH, so
# that it runs as "kelvara" and getopt's messages name it as usual.
real_dir=$(cd "$(dirname "$kelvara")" && pwd)
cat >"$work/bin/kelvara" <<EOF
#!/bin/sh
PATH="$real_dir:\$PATH" exec valgrind --tool=memcheck --error-exitcode=99 \\
    --errors-for-leak-kinds=none --track-origins=yes --log-fd=9 \\
    $(basename "$kelvara") "\$@" 9>"$work/logs/\$\$.log"
EOF
chmod +x "$work/bin/kelvara"

export runner work
ls -d "$cases_dir"/*/ | xargs -P "$jobs" -I{} bash -c '
    name=$(basename "{}")
    bash "$runner" "{}" "$work/bin" >"$work/runs/$name.out" 2>&1 || touch "$work/runs/$name.failed"
'

failed=0
for out in "$work/runs"/*.out; do
    name=$(basename "$out" .out)
    if [ -e "$work/runs/$name.failed" ]; then
        echo "FAILED under memcheck: $name"
        sed 's/^/    /' "$out"
        failed=1
    fi
done

# A kelvara that died of a signal still writes its summary, so every log must end in one with
# no error, whether or not its case noticed anything.
logs=$(find "$work/logs" -name '*.log' | wc -l)
for log in "$work/logs"/*.log; do
    [ -e "$log" ] || continue
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        echo "memcheck errors:"
        sed 's/^/    /' "$log"
        failed=1
    fi
done
cases=$(ls "$work/runs"/*.out | wc -l)
[ "$logs" -gt 0 ] || { echo "no kelvara ran under memcheck"; failed=1; }

[ "$failed" = 0 ] && echo "memcheck: $cases golden cases, $logs kelvara runs, no errors"
exit "$failed"
