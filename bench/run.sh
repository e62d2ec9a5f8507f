#!/bin/sh
# Builds and runs the benchmarks (kelvara_bench.cc, platform_load_bench.cc) in an optimised build of its own, and prints
# the figures with a line about the machine. Not part of the test suite.
#
#   bench/run.sh [REPEAT]
#
# The build is the preset bench, in build/bench; REPEAT runs per median (default 21).
set -eu
cd "$(dirname "$0")/.."
build=build/bench

cmake --preset bench >/dev/null
cmake --build --preset bench >"$build/build.log" 2>&1 || {
    cat "$build/build.log"
    exit 1
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
nvpair=$(dpkg-query -W -f='${Version}' libnvpair3linux 2>/dev/null || echo unknown)
echo "machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $(uname -sr), $(c++ --version | head -n 1), libnvpair $nvpair"
# The C locale, as scripts run kelvara: every format still goes through gettext().
LC_ALL=C "$build/bench/kelvara-bench" "$@"
echo
"$build/bench/platform-load-bench"
echo
LC_ALL=C "$build/bench/live-bench" "$@"
