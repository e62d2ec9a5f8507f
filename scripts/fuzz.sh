#!/bin/sh
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each target for a bounded time from its seed corpus. Exits nonzero when a target
# crashes; the input that did it is kept under BUILD/fuzz-artifacts and the run says where.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60 (KELVARA_FUZZ_SECONDS); the targets to all five: answer,
# command-line, platform-file, frame, live-host. The build is the preset fuzz, in build/fuzz.
# New inputs the fuzzer finds go to a scratch folder: the checked-in seeds change only by hand.
# A crashing input belongs in tests/fuzz/corpus/TARGET/, where the ordinary test suite replays it.
# The answer and frame targets mutate their packed lists as lists (tests/fuzz/nvlist_mutator.h);
# KELVARA_FUZZ_BYTES_ONLY=1 keeps them to libFuzzer's byte mutations, to compare.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-${KELVARA_FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
targets=${*:-answer command-line platform-file frame live-host}
build=build/fuzz

cmake --preset fuzz >/dev/null
programs=""
for target in $targets; do
    programs="$programs fuzz-$target"
done
# shellcheck disable=SC2086
cmake --build --preset fuzz --target $programs

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

failed=""
for target in $targets; do
    mkdir -p "$scratch/$target"
    echo "fuzz-$target: ${seconds} s"
    # -timeout: an input that takes seconds is a hang, not a slow input.
    if ! "$build/tests/fuzz/fuzz-$target" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        "$scratch/$target" "tests/fuzz/corpus/$target" 2>"$scratch/$target.log"; then
        failed="$failed $target"
        tail -n 60 "$scratch/$target.log"
        echo "fuzz-$target FAILED; the input is in $artifacts/ (add it to tests/fuzz/corpus/$target/)"
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^Done' "$scratch/$target.log" || true
    fi
done

if [ -n "$failed" ]; then
    echo "fuzzing found crashes in:$failed"
    exit 1
fi
echo "fuzzing: no crash in $targets"
