#!/bin/sh
# Builds and runs the benchmarks (kelvara_bench.cc, platform_load_bench.cc) in an optimised build of its own, and prints
# the figures with a line about the machine. Not part of the test suite.
#
#   bench/run.sh [REPEAT]
#
# The build is the preset bench, in build/bench; REPEAT runs per median (default 21). The daemon's
# figures come from the built rhm-agent, started here on a Unix socket in a folder of its own
# and stopped at the end.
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

folder=$(mktemp -d /tmp/kelvara-bench-agent.XXXXXX)
agent=
stop() {
    if [ -n "$agent" ]; then
        kill "$agent" 2>/dev/null || true
        wait "$agent" 2>/dev/null || true
    fi
    rm -rf "$folder"
}
trap stop EXIT
trap 'exit 1' INT TERM
# The built-in platform; the daemon logs a line per request, which the figures do not need.
env -u KELVARA_PLATFORM "$build/src/cmd/rhm-agent/rhm-agent" --listen "unix:$folder/agent.sock" \
    2>/dev/null &
agent=$!
tries=0
while [ ! -S "$folder/agent.sock" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$agent" 2>/dev/null; then
        echo "bench/run.sh: rhm-agent did not start" >&2
        exit 1
    fi
    sleep 0.05
done

# The C locale, as scripts run kelvara: every format still goes through gettext().
LC_ALL=C KELVARA_BENCH_AGENT="unix:$folder/agent.sock" "$build/bench/kelvara-bench" "$@"
echo
"$build/bench/platform-load-bench"
echo
LC_ALL=C "$build/bench/live-bench" "$@"
