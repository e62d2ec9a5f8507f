#!/usr/bin/env bash
# Runs one golden case the way a user runs kelvara, and compares what it printed, its exit status
# and (where the case keeps one) the requests it sent with the case's expected files.
#
#   run-case.sh CASE_DIR BIN_DIR
#
# A case is a folder holding:
#   cmd            one shell command line, run by bash in the case folder with BIN_DIR first on
#                  PATH (for example: kelvara -p byboard -d dom1)
#   platform.json  the platform file, given as KELVARA_PLATFORM=platform.json; or
#   platform       in its place, one line NAME: the platform shared by several cases,
#                  tests/golden/platforms/NAME.json, given by its full path; with neither the
#                  built-in platform is used
#   stdout, stderr, status   what the command must print and its exit status
#   requests       optional: the request log it must leave (KELVARA_REQUEST_LOG)
#
# With KELVARA_UPDATE_GOLDEN=1 the expected files are rewritten from the actual run instead, so a
# deliberate change of output is one diff to review.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"

case_dir=$1
bin_dir=$2
name=$(basename "$case_dir")
test_label=$name

work_dir golden

if [ ! -f "$case_dir/cmd" ]; then
    echo "$name: no cmd file" >&2
    exit 2
fi
platform=$(golden_platform "$case_dir") || exit 2
# The case's own file keeps the relative name it always had, which a message may show.
[ "$platform" = "$case_dir/platform.json" ] && platform=platform.json

(
    cd "$case_dir" || exit 2
    unset KELVARA_PLATFORM KELVARA_REQUEST_LOG LANGUAGE LANG
    export LC_ALL=C
    export PATH="$bin_dir:$PATH"
    export KELVARA_REQUEST_LOG="$work/requests"
    [ -n "$platform" ] && export KELVARA_PLATFORM=$platform
    bash -c "$(cat cmd)" </dev/null >"$work/stdout" 2>"$work/stderr"
    echo $? >"$work/status"
)
[ -f "$work/requests" ] || : >"$work/requests"

if [ "${KELVARA_UPDATE_GOLDEN:-0}" = 1 ]; then
    for f in stdout stderr status; do
        cp "$work/$f" "$case_dir/$f"
    done
    if [ -f "$case_dir/requests" ] || [ -s "$work/requests" ]; then
        cp "$work/requests" "$case_dir/requests"
    fi
    echo "$name: expected files rewritten"
    exit 0
fi

for f in stdout stderr status requests; do
    if [ ! -f "$case_dir/$f" ]; then
        [ "$f" = requests ] && continue
        fail "missing expected file $f (KELVARA_UPDATE_GOLDEN=1 writes it)"
        continue
    fi
    if ! cmp -s "$case_dir/$f" "$work/$f"; then
        fail "$f differs (--- expected, +++ actual):"
        diff -u --label expected --label actual "$case_dir/$f" "$work/$f" | cat -A | sed -e 's/\$$//' -e 's/^/    /'
    fi
done
finish "$name: ok"
