#!/bin/sh
# Installs what is missing, builds kelvara twice (a plain build, and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both. Exits nonzero when anything fails.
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
