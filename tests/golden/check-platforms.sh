#!/usr/bin/env bash
# Checks the platform files of the golden cases: every case's `platform` names a shared platform
# that exists, every shared platform is named by some case, and no two platform files are the
# same (a copy belongs in tests/golden/platforms/, named by the cases that use it).
#
#   check-platforms.sh GOLDEN_DIR
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
golden_dir=$1

work_dir golden-platforms
for case_dir in "$golden_dir"/cases/*/; do
    case_dir=${case_dir%/}
    platform=$(golden_platform "$case_dir") || { failed=1; continue; }
    [ -f "$case_dir/platform" ] && basename "$platform" .json >>"$work/named"
done
touch "$work/named"
for shared in "$golden_dir"/platforms/*.json; do
    [ -e "$shared" ] || continue
    grep -qx "$(basename "$shared" .json)" "$work/named" ||
        fail "no case names the shared platform $(basename "$shared")"
done
copies=$(md5sum "$golden_dir"/cases/*/platform.json "$golden_dir"/platforms/*.json 2>/dev/null |
    sort | uniq -w 32 --all-repeated=separate)
[ -z "$copies" ] || fail "identical platform files (share one through tests/golden/platforms/):
$copies"
finish "golden platforms: every name resolves, every shared one is used, no copies"
