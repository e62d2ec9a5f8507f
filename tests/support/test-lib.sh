# shellcheck shell=bash
# Shell helpers of the test scripts, sourced by bash scripts (tests/**/*.sh):
#
#   . "$(dirname "$0")/../support/test-lib.sh"
#
# fail MESSAGE...      prints "LABEL: MESSAGE" and marks the run failed; LABEL is $test_label
#                      at the time of the call (none when empty), so a loop can name its case
# skip REASON...       prints why and exits 77, which CTest counts as skipped
# finish MESSAGE...    prints MESSAGE when nothing failed, and exits with the run's status
# work_dir NAME        makes the temporary folder $work (kelvara-NAME.XXXXXX under TMPDIR),
#                      removed on exit; a script with more to undo defines before_cleanup()
# golden_platform CASE_DIR
#                      prints the platform file of a golden case: its own platform.json, or the
#                      shared tests/golden/platforms/NAME.json that its one-line file `platform`
#                      names; nothing when it has neither (the built-in platform). Status 2 for
#                      a case that has both or names a platform that does not exist.
# golden_case_behind_agents CASE_DIR BIN_DIR RHM_AGENT SET_AGENT_ADDRESS SAMPLE_PLATFORM
#                      for the scripts that run a golden case with its agents elsewhere: sets
#                      case_dir, bin_dir, rhm_agent, set_agent_address, sample_platform, name,
#                      runner (run-case.sh), test_label and case_platform, and skips a case whose
#                      command sets its own platform or whose point is a platform file error

test_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
test_label=${test_label:-}
failed=0
work=

fail() {
    echo "${test_label:+$test_label: }$*"
    failed=1
}

skip() {
    echo "${test_label:+$test_label: }skipped: $*"
    exit 77
}

finish() {
    [ "$failed" = 0 ] && echo "$*"
    exit "$failed"
}

test_lib_cleanup() {
    if declare -F before_cleanup >/dev/null; then
        before_cleanup
    fi
    [ -z "$work" ] || rm -rf "$work"
}

work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-$1.XXXXXX") || exit 2
    trap test_lib_cleanup EXIT
    # A signal ends the script through its exit trap, so the folder goes with it.
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

golden_platform() {
    local case_dir=$1 name
    if [ -f "$case_dir/platform" ]; then
        if [ -e "$case_dir/platform.json" ]; then
            echo "$(basename "$case_dir"): both platform and platform.json; keep one" >&2
            return 2
        fi
        name=$(cat "$case_dir/platform")
        case $name in
        "" | */* | .*)
            echo "$(basename "$case_dir"): platform names no shared platform: \"$name\"" >&2
            return 2
            ;;
        esac
        if [ ! -f "$test_lib_dir/../golden/platforms/$name.json" ]; then
            echo "$(basename "$case_dir"): no shared platform tests/golden/platforms/$name.json" >&2
            return 2
        fi
        echo "$(cd "$test_lib_dir/../golden/platforms" && pwd)/$name.json"
    elif [ -f "$case_dir/platform.json" ]; then
        echo "$case_dir/platform.json"
    fi
}

golden_case_behind_agents() {
    case_dir=$1
    bin_dir=$2
    rhm_agent=$3
    set_agent_address=$4
    sample_platform=$5
    name=$(basename "$case_dir")
    runner=$test_lib_dir/../golden/run-case.sh
    test_label=$name
    case_platform=$(golden_platform "$case_dir") || exit 2
    grep -q KELVARA_PLATFORM "$case_dir/cmd" &&
        not_behind_agents "its command sets its own platform"
    grep -q 'platform file' "$case_dir/stderr" 2>/dev/null &&
        not_behind_agents "it is about a platform file error"
}

# A case that cannot go behind agents is not registered (kelvara_case_through_daemon in
# tests/daemon/CMakeLists.txt); handed one, a script fails rather than skip it.
not_behind_agents() {
    echo "$name does not apply behind agents ($*); it should not be registered"
    exit 1
}
