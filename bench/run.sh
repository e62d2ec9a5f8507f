#!/bin/sh
# Builds and runs the benchmark (kelvara_bench.cc) in an optimised build of its own, and prints
# the figures with a line about the machine. Not part of the test suite.
#
#   bench/run.sh [REPEAT]
#
# The build goes to build-bench (KELVARA_BENCH_BUILD); REPEAT runs per median (default 21).
set -eu
cd "$(dirname "$0")/.."
build=${KELVARA_BENCH_BUILD:-build-bench}

cmake -S bench -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_WERROR=OFF >/dev/null
cmake --build "$build" --target kelvara-bench live-bench >"$build/build.log" 2>&1 || {
    cat "$build/build.log"
    exit 1
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
nvpair=$(dpkg-query -W -f='${Version}' libnvpair3linux 2>/dev/null || echo unknown)
echo "machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $(uname -sr), $(c++ --version | head -n 1), libnvpair $nvpair"
# The C locale, as scripts run kelvara: every format still goes through gettext().
LC_ALL=C "$build/kelvara-bench" "$@"
LC_ALL=C "$build/live-bench" "$@"
