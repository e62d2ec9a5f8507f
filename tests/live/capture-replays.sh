#!/usr/bin/env bash
# capture-host.sh copies exactly what the reader reads: a host captured again from its capture
# gives the same reports, by device and as query and force answers for every node.
#
#   capture-replays.sh CAPTURE_SCRIPT RHM_AGENT KELVARA HOSTS_DIR
set -u
capture=$1
agent=$2
kelvara=$3
hosts=$(cd "$4" && pwd)
. "$(dirname "$0")/live-lib.sh"
export LC_ALL=C

# report ROOT: the reports of the host under ROOT, by device and for each node as query and force.
report() {
    "$agent" --live --root "$1" --describe >"$work/p.json" || fail "$1: --describe failed"
    local name board
    name=$(sed -n 's/.*"name": "\(.*\)".*/\1/p' "$work/p.json")
    KELVARA_PLATFORM=$work/p.json "$kelvara" -d "$name"
    for board in $(sed -n '/"boards"/,/]/p' "$work/p.json" | grep -o '[0-9][0-9]*'); do
        KELVARA_PLATFORM=$work/p.json "$kelvara" -p query "sb$board"
        KELVARA_PLATFORM=$work/p.json "$kelvara" -p force "sb$board"
    done
}

for host in numa-srv single-node build-vm twenty-nodes sparse-nodes cpumap-nodes mem-policy; do
    sh "$capture" -a "$agent" -r "$hosts/$host" "$work/$host" >/dev/null || { fail "$host: capture failed"; continue; }
    report "$hosts/$host" >"$work/original" 2>&1
    report "$work/$host" >"$work/recaptured" 2>&1
    [ -s "$work/original" ] || fail "$host: no report"
    if ! cmp -s "$work/original" "$work/recaptured"; then
        fail "$host: its capture reports otherwise:"
        diff "$work/original" "$work/recaptured" | head -20 | sed 's/^/    /'
    fi
done
finish "captures replay: ok"
