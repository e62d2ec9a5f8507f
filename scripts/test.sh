#!/bin/sh
# Installs what is missing, builds kelvara three times (the presets test, sanitize, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and clang, where every warning is an error),
# runs every test in each (under clang all but memcheck, whose valgrind cannot read clang's debug
# information), then fuzzes for a bounded time. Exits nonzero when anything fails, also when a build registered no test at all.
#
# Each preset has a folder of its own under build/ and sets the test suite on, so that no other
# build (scripts/demo.sh builds without tests) can leave a folder that runs nothing.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${KELVARA_JOBS:-$(nproc)}
for preset in test sanitize clang; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --no-tests=error
done

# libFuzzer over the agent's answer, the command line, the platform file and the agent frames,
# for a bounded time each (KELVARA_FUZZ_SECONDS, default 60).
scripts/fuzz.sh
