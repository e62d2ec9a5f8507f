#!/usr/bin/env bash
# Runs golden cases with kelvara (or kelvara-export, for its own cases) under valgrind's memcheck
# and fails on any invalid read or write, invalid free or use of uninitialised memory. The cases'
# expected files are compared as usual, so a report that memcheck changes fails too. CTest runs
# it once per case, so that the cases run in parallel as CTest's -j says.
#
#   run-memcheck.sh KELVARA CASE_DIR...
#
# A kelvara script first on PATH runs the real program under valgrind. Leaks are not errors:
# kelvara keeps its report memory until it exits, by design. Exit 77 (skipped) without valgrind.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"

kelvara=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../golden/run-case.sh

command -v valgrind >/dev/null || skip "valgrind is not installed"

work_dir memcheck
mkdir "$work/bin" "$work/logs" "$work/runs"

# One log per kelvara process. The log goes to a descriptor of its own: with --log-file,
# valgrind leaves the file open on the lowest free descriptor, which is standard output when a
# case closes it, and the report would land in the log. valgrind finds the program on PATH, so
# that it runs as "kelvara" and getopt's messages name it as usual.
real_dir=$(cd "$(dirname "$kelvara")" && pwd)
program=$(basename "$kelvara")
cat >"$work/bin/$program" <<EOF
#!/bin/sh
PATH="$real_dir:\$PATH" exec valgrind --tool=memcheck --error-exitcode=99 \\
    --errors-for-leak-kinds=none --track-origins=yes --log-fd=9 \\
    $program "\$@" 9>"$work/logs/\$\$.log"
EOF
chmod +x "$work/bin/$program"

for case_dir in "$@"; do
    name=$(basename "$case_dir")
    bash "$runner" "$case_dir" "$work/bin" >"$work/runs/$name.out" 2>&1 ||
        touch "$work/runs/$name.failed"
done

for out in "$work/runs"/*.out; do
    name=$(basename "$out" .out)
    if [ -e "$work/runs/$name.failed" ]; then
        fail "FAILED under memcheck: $name"
        sed 's/^/    /' "$out"
    fi
done

# A kelvara that died of a signal still writes its summary, so every log must end in one with
# no error, whether or not its case noticed anything.
logs=$(find "$work/logs" -name '*.log' | wc -l)
for log in "$work/logs"/*.log; do
    [ -e "$log" ] || continue
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        fail "memcheck errors:"
        sed 's/^/    /' "$log"
    fi
done
[ "$logs" -gt 0 ] || fail "no kelvara ran under memcheck"

finish "memcheck: $# golden cases, $logs kelvara runs, no errors"
