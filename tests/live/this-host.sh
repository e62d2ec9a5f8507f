#!/usr/bin/env bash
# The live agent on the machine the test runs on, checked against the host's own tools: every
# CPU of lscpu once, on the board of its node, with its online state; each node's memory against
# its memory blocks in sysfs; every mounted block device behind a PCI function as a client of a
# function, with its mount point. The report comes from the two commands a user runs, in-process
# and again through rhm-agent --live --listen.
#
#   this-host.sh RHM_AGENT KELVARA
#
# Exit 77 (skipped) where /sys is not there.
set -u
agent=$1
kelvara=$2
[ -d /sys/devices/system/cpu ] || { echo "no /sys/devices/system/cpu here"; exit 77; }
# lscpu and findmnt come with util-linux (scripts/install-deps.sh): without them the test fails.
for tool in lscpu findmnt; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
. "$(dirname "$0")/live-lib.sh"
export LC_ALL=C
host=$(cat /proc/sys/kernel/hostname)

"$agent" --live --describe >"$work/host.json" || fail "rhm-agent --live --describe failed"
# The board of each node, as the described platform maps them: "NODE SBn" lines.
jq -r '.agents[].nodes | to_entries[] | .key as $b | .value[] | "\(.) \($b)"' "$work/host.json" \
    >"$work/boards" || fail "no board map in $(cat "$work/host.json")"

# section REPORT NAME: the lines of one table, CPU, Memory or IO.
section() {
    awk -v want="$2" '
        /^CPU$/ { s = "CPU" } /^Memory$/ { s = "Memory" } /^IO Devices$/ { s = "IO" }
        s == want' "$1"
}

# rows REPORT NAME: the host's rows of one table without the domain column. The column is 10
# wide; a name that fills it runs into the board's ("long-hostnameSB0"), so the name is cut off
# by its length, not by a blank.
rows() {
    section "$1" "$2" | awk -v h="$host" 'substr($0, 1, length(h)) == h {
        r = substr($0, length(h) + 1); if (r ~ /^ *SB[0-9]+ /) print r }'
}

check_report() {
    local report=$1 how=$2
    rows "$report" CPU | awk '{ print $2, $1, $3 }' | sort -n >"$work/cpus.got"
    lscpu --parse=CPU,NODE,ONLINE | grep -v '^#' | awk -F, -v map="$work/boards" '
        BEGIN { while ((getline line < map) > 0) { split(line, f, " "); board[f[1]] = f[2] } }
        { print $1, ($2 == "" ? "?" : board[$2 == "" ? 0 : $2]), ($3 == "N" ? "offline" : "online") }' |
        sort -n >"$work/cpus.want"
    # lscpu gives no node for an offline CPU on some machines: any board will do then.
    if ! awk 'NR == FNR { want[$1] = $2 " " $3; next }
              { split(want[$1], w, " ");
                if (!($1 in want) || (w[1] != "?" && w[1] != $2) || w[2] != $3) exit 1;
                seen[$1]++ }
              END { for (c in want) if (seen[c] != 1) exit 1 }' \
            "$work/cpus.want" "$work/cpus.got"; then
        fail "$how: CPUs differ from lscpu (cpu board state):"
        diff "$work/cpus.want" "$work/cpus.got" | sed 's/^/    /'
    fi

    local block_size nodes node mb got
    block_size=$((16#$(cat /sys/devices/system/memory/block_size_bytes 2>/dev/null || echo 0)))
    if [ -d /sys/devices/system/node/node0 ]; then
        nodes=$(cd /sys/devices/system/node && ls -d node[0-9]* | sed 's/node//')
    else
        nodes=0
    fi
    # The memory of a board is that of its nodes.
    local board
    for board in $(awk '{ print $2 }' "$work/boards" | sort -u); do
    mb=0
    for node in $(awk -v b="$board" '$2 == b { print $1 }' "$work/boards"); do
        local dir=/sys/devices/system/node/node$node blocks=0
        [ -d "$dir" ] || dir=/sys/devices/system/memory
        # Offline blocks are not the board's memory.
        [ "$block_size" -gt 0 ] &&
            blocks=$(cat "$dir"/memory[0-9]*/state 2>/dev/null | grep -cv '^offline$')
        if [ "$blocks" -gt 0 ]; then
            mb=$((mb + blocks * block_size / 1048576))
        else
            mb=$((mb + $(awk '/MemTotal:/ { print int($(NF-1) / 1024) }' "$dir/meminfo" 2>/dev/null ||
                         awk '/MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)))
        fi
    done
    got=$(rows "$report" Memory | awk -v b="$board" '$1 == b { print $2 }')
    if [ "$mb" -gt 0 ] && [ "$got" != "$mb" ]; then
        fail "$how: $board has $mb MB of online memory blocks, the report says '${got}'"
    fi
    done

    local source target name function mounts=0
    while read -r source target; do
        case $target in *'\'*) continue ;; esac
        name=$(basename "$(readlink -f "$source")")
        [ -e "/sys/class/block/$name" ] || continue
        function=$(readlink -f "/sys/class/block/$name" |
                   grep -oE '[0-9a-f]{4,}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]' | tail -1)
        [ -n "$function" ] || continue
        mounts=$((mounts + 1))
        if ! rows "$report" IO | awk -v r="/dev/$name" -v t="$target" '
                $3 == r && $NF == t { found = 1 } END { exit !found }'; then
            fail "$how: /dev/$name mounted on $target (behind $function) is no client in the report"
        fi
    done < <(findmnt -rn -o SOURCE,TARGET | grep '^/dev/' | sort -u)
    echo "$how: $(wc -l <"$work/cpus.got") CPUs, $(echo $nodes | wc -w) nodes, $mounts mounts behind PCI checked"
}

KELVARA_PLATFORM=$work/host.json "$kelvara" -d "$host" >"$work/report" 2>"$work/stderr" ||
    fail "kelvara -d $host failed: $(cat "$work/stderr")"
grep -q '^IO Devices$' "$work/report" || fail "the report has no I/O table"
check_report "$work/report" in-process

# A name of 10 or more characters fills the domain column and runs into the board's.
long=$host-with-a-long-name
"$agent" --live --domain "$long" --describe >"$work/long.json" || fail "rhm-agent --live --domain failed"
host=$long KELVARA_PLATFORM=$work/long.json "$kelvara" -d "$long" >"$work/report-long" 2>"$work/stderr" ||
    fail "kelvara -d $long failed: $(cat "$work/stderr")"
host=$long check_report "$work/report-long" "named $long"

if start_live_agent "$agent"; then
    with_address "$work/host.json" "$work/addressed.json"
    KELVARA_PLATFORM=$work/addressed.json "$kelvara" -d "$host" >"$work/report2" 2>"$work/stderr" ||
        fail "kelvara -d $host through rhm-agent failed: $(cat "$work/stderr")"
    check_report "$work/report2" "through rhm-agent --live"
    stop_live_agent
fi

exit "$failed"
