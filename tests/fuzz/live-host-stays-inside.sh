#!/usr/bin/env bash
# The live-host fuzz target makes a host tree of its input in a scratch folder, links included;
# an input whose links lead out of it, and entries written through them, must leave everything
# outside the scratch folder as it was (the fuzzer runs as root in CI).
#
#   live-host-stays-inside.sh FUZZ_LIVE_HOST_REPLAY
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"

replay=$1
work_dir live-inside
mkdir "$work/outside"
# A link to the folder outside, one to the scratch folder's parent, and entries through both.
printf '@out\t%s\nout/written\tby the fuzzer\nout/sys/devices/\n@up\t..\nup/escaped\tno\n@sys\t%s\nsys/devices/system/node/online\t0\n' \
    "$work/outside" "$work/outside" >"$work/input"
(cd "$work" && "$replay" "$work/input") >"$work/log" 2>&1 || { fail "the replay failed:"; cat "$work/log"; }
left=$(find "$work/outside" -mindepth 1 | head)
[ -z "$left" ] || fail "written outside the scratch folder: $left"
[ ! -e "${TMPDIR:-/tmp}/escaped" ] || fail "written into the scratch folder's parent"
finish "nothing written through the input's links"
