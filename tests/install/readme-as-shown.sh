#!/usr/bin/env bash
# Follows the README in a clone in which scripts/demo.sh has built, and nothing else: the
# installation command into a prefix of one's own (into a temporary DESTDIR, so that the
# catalogue does not reach the system's folder) gives every program the README names, and the
# README's examples print what it shows with only its own PATH line set (readme-examples.py
# --as-shown). .ci/run runs it right after scripts/demo.sh.
#
#   readme-as-shown.sh [ROOT]     (default: the clone this script is in)
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work_dir readme

[ -f "$root/build/demo/cmake_install.cmake" ] || { echo "no demo build in $root: run scripts/demo.sh first"; exit 1; }
home=$work/home
mkdir "$home"
if ! HOME=$home DESTDIR=$work/root cmake --install "$root/build/demo" --prefix "$home/.local" >"$work/install.log" 2>&1; then
    fail "cmake --install build/demo --prefix \"\$HOME/.local\":"
    sed 's/^/    /' "$work/install.log"
fi
for program in bin/kelvara bin/kelvara-export sbin/rhm-agent; do
    [ -x "$work/root$home/.local/$program" ] || fail "the installation has no $program"
done
python3 "$root/tests/install/readme-examples.py" --as-shown "$root/README.md" "$root" || failed=1
finish "the README followed in $root with what scripts/demo.sh built: ok"
