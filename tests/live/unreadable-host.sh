#!/usr/bin/env bash
# A host whose tables cannot be read whole: every device that rests on one answers fail, under
# query and force, through rhm-agent --live as in-process, and the agent logs each such table
# once however often it is asked.
#
#   unreadable-host.sh RHM_AGENT KELVARA HOSTS_DIR
set -u
agent=$1
kelvara=$2
hosts=$(cd "$3" && pwd)
. "$(dirname "$0")/live-lib.sh"
export LC_ALL=C

root=$hosts/broken-tables
(cd "$work" && "$agent" --live --root "$root" --describe) >"$work/h.json" || fail "--describe failed"
if start_live_agent "$agent" --root "$root"; then
    with_address "$work/h.json" "$work/a.json"
    for mode in query force query; do
        KELVARA_PLATFORM=$work/a.json "$kelvara" -p "$mode" sb0 >"$work/out" 2>&1 ||
            fail "$mode through rhm-agent failed: $(cat "$work/out")"
        for row in 'eth0 /proc/net/route cannot be read: it is not a regular file' \
                   '/dev/vda /proc/swaps cannot be read: line 1 is malformed'; do
            read -r resource reason <<<"$row"
            grep -q " $resource  *fail   $reason\$" "$work/out" ||
                fail "$mode: $resource does not fail with \"$reason\": $(cat "$work/out")"
        done
    done
    stop_live_agent
    for table in /proc/net/route /proc/swaps; do
        count=$(grep -c "^rhm-agent: live host: $table cannot be read" "$work/agent.log")
        [ "$count" = 1 ] || fail "$table logged $count times, not once: $(cat "$work/agent.log")"
    done
fi

finish "unreadable host: ok"
