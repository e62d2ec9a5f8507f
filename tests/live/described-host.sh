#!/usr/bin/env bash
# The two commands a user runs, on a captured host so that the report is known: the platform
# file that rhm-agent --live --describe prints names the host as one domain of its nodes, and
# kelvara with it prints the host's golden report, in-process and through
# rhm-agent --live --listen. The live daemon refuses every other domain, and keeps no reply.
#
#   described-host.sh RHM_AGENT KELVARA HOSTS_DIR GOLDEN_CASES_DIR
set -u
agent=$1
kelvara=$2
hosts=$(cd "$3" && pwd)
cases=$4
. "$(dirname "$0")/live-lib.sh"
export LC_ALL=C

# host, its boards, the nodes of each board, the golden case of its report by device, its folder
# under HOSTS_DIR
for row in 'numa-srv 0,1,2 "SB0":[0],"SB1":[1],"SB2":[2] live-numa-srv-bydevice numa-srv' \
           'tiny 0 "SB0":[0] live-single-node-bydevice single-node'; do
    read -r name nodes map case folder <<<"$row"
    root=$hosts/$folder
    (cd "$work" && "$agent" --live --root "$root" --describe) >"$work/h.json" ||
        fail "$name: --describe failed"
    got=$(tr -d ' \n' <"$work/h.json")
    want="{\"domains\":[{\"name\":\"$name\",\"boards\":[$nodes]}],\"agents\":{\"$name\":{\"source\":\"live\",\"root\":\"$root\",\"nodes\":{$map}}}}"
    [ "$got" = "$want" ] || fail "$name: described as $got, not $want"
    KELVARA_PLATFORM=$work/h.json "$kelvara" -d "$name" >"$work/out" 2>&1 || fail "$name: kelvara failed"
    cmp -s "$work/out" "$cases/$case/stdout" || fail "$name: report differs from $case: $(diff "$cases/$case/stdout" "$work/out" | head -5)"

    start_live_agent "$agent" --root "$root" || continue
    with_address "$work/h.json" "$work/a.json"
    KELVARA_PLATFORM=$work/a.json "$kelvara" -d "$name" >"$work/out" 2>&1 ||
        fail "$name: kelvara through rhm-agent failed"
    cmp -s "$work/out" "$cases/$case/stdout" || fail "$name: report through rhm-agent differs from $case"
    # Another domain at the same address: refused (kelvara's status 6), and logged.
    sed "s/\"$name\"/\"other\"/g" "$work/a.json" >"$work/other.json"
    KELVARA_PLATFORM=$work/other.json "$kelvara" -d other >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 6 ] || fail "$name: a request for another domain gave status $status, not 6"
    stop_live_agent
done

# The live daemon tells the host as it is at each request, never a reply kept from before: a
# CPU taken offline between two reports shows in the second.
cp -r "$hosts/single-node" "$work/changing"
(cd "$work" && "$agent" --live --root "$work/changing" --describe) >"$work/h.json"
if start_live_agent "$agent" --root "$work/changing"; then
    with_address "$work/h.json" "$work/a.json"
    KELVARA_PLATFORM=$work/a.json "$kelvara" -d tiny >"$work/before" 2>&1 || fail "changing host: kelvara failed"
    echo 0 >"$work/changing/sys/devices/system/cpu/online"
    echo 0 >"$work/changing/sys/devices/system/cpu/cpu1/online"
    KELVARA_PLATFORM=$work/a.json "$kelvara" -d tiny >"$work/after" 2>&1 || fail "changing host: kelvara failed again"
    cmp -s "$work/before" "$work/after" && fail "changing host: the second report is the first, a CPU taken offline did not show"
    grep -q offline "$work/after" || fail "changing host: no offline CPU in $(cat "$work/after")"
    stop_live_agent
fi

# --domain names the domain as it stands; one longer than a platform file holds is refused.
"$agent" --live --root "$hosts/numa-srv" --domain "big.example" --describe | grep -q '"name": "big.example"' ||
    fail "--domain is not the described name"
long=$(printf 'h%.0s' $(seq 256))
"$agent" --live --domain "$long" --describe >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] && grep -q 'longer than the 255 bytes' "$work/err" ||
    fail "a 256-byte domain gave status $status: $(cat "$work/err")"
# A root without a host name and without --domain cannot be described.
mkdir "$work/empty"
"$agent" --live --root "$work/empty" --describe >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] && grep -q 'give --domain NAME' "$work/err" ||
    fail "a root without a host name gave status $status: $(cat "$work/err")"
# The live options need --live.
"$agent" --describe >/dev/null 2>"$work/err"
[ $? = 2 ] || fail "--describe without --live was not a usage error"

finish "described hosts: ok"
