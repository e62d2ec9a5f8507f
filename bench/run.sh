#!/bin/sh
# Builds and runs the benchmarks (kelvara_bench.cc, platform_load_bench.cc, live_bench.cc,
# rhm_agent_load.cc) in an optimised build of its own, and prints the figures with a line about
# the machine. Not part of the test suite.
#
#   bench/run.sh [REPEAT]
#
# The build is the preset bench, in build/bench; REPEAT runs per median (default 21). Last, the
# built rhm-agent's requests per second (bench/rhm-agent-load.sh, 3 s a figure), and the remote
# agents through an sshd of the benchmark's own and over a Unix socket (bench/remote-bench.py,
# REPEAT rounds).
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
echo
echo "rhm-agent, cached requests per second over a Unix socket:"
bench/rhm-agent-load.sh "$build/src/cmd/rhm-agent/rhm-agent" "$build/bench/rhm-agent-load"
echo
if [ -x /usr/sbin/sshd ]; then
    python3 bench/remote-bench.py "$build/src/cmd/kelvara/kelvara" \
        "$build/src/cmd/rhm-agent/rhm-agent" data/sample-platform.json "$@"
else
    echo "remote agents: skipped, /usr/sbin/sshd is not installed (openssh-server)"
fi
