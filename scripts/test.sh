#!/bin/sh
# Installs what is missing, builds kelvara twice (a plain build, and one with AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test in both, then fuzzes for a bounded time. Exits
# nonzero when anything fails.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
    build=$1; shift
    cmake -S . -B "$build" -G Ninja "$@"
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZE=ON

# libFuzzer over the agent's answer, the command line, the platform file and the agent frames,
# for a bounded time each (KELVARA_FUZZ_SECONDS, default 60).
scripts/fuzz.sh
