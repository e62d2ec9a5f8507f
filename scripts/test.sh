#!/bin/sh
# Installs what is missing, builds kelvara three times (the presets test, sanitize, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and clang, where every warning is an error),
# runs every test in each (under clang all but memcheck, whose valgrind cannot read clang's debug
# information), fuzzes for a bounded time, then builds the Debian packages, checks them with
# lintian and installs them on a throwaway copy of this root (scripts/build-deb.sh). Exits nonzero
# when anything fails, also when a build registered no test at all. At the end it lists every
# skipped test with its reason, also in build/skipped-tests.txt (empty when none was skipped),
# which .ci/run reads.
#
# KELVARA_JOBS: how many compile and test jobs run at once (default: the number of CPUs).
#
# Each preset has a folder of its own under build/ and sets the test suite on, so that no other
# build (scripts/demo.sh builds without tests) can leave a folder that runs nothing.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${KELVARA_JOBS:-$(nproc)}
reports=""
for preset in test sanitize clang; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    report=$PWD/build/$preset/ctest-results.xml
    rm -f "$report"
    ctest --preset "$preset" -j "$jobs" --no-tests=error --output-junit "$report"
    reports="$reports $preset=$report"
done

# libFuzzer over the agent's answer, the command line, the platform file and the agent frames,
# for a bounded time each (KELVARA_FUZZ_SECONDS, default 60).
scripts/fuzz.sh

scripts/build-deb.sh --install-check

# shellcheck disable=SC2086
python3 scripts/skipped-tests.py $reports >build/skipped-tests.txt
if [ -s build/skipped-tests.txt ]; then
    echo "skipped tests ($(wc -l <build/skipped-tests.txt)):"
    sed 's/^/    /' build/skipped-tests.txt
else
    echo "no test was skipped"
fi
