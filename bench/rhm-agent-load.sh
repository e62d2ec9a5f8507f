#!/bin/bash
# Requests per second that rhm-agent answers, over a Unix socket, with 1, 8 and 50 clients
# sending the same request again and again (so that from the second on it is a cached one):
# a domain of the built-in platform (an answer of 10 KB) and a 16-board server (600 KB).
# Usage: bench/rhm-agent-load.sh RHM_AGENT LOAD_PROGRAM [SECONDS]
# LOAD_PROGRAM is rhm-agent-load (bench/rhm_agent_load.cc); give two daemons' figures side
# by side by running the script once for each.
set -eu
agent=$1 load=$2 seconds=${3:-3}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

python3 - "$dir/large.json" <<'PY'
import json, sys
def device(conf, usage):
    return {"conf": conf, "clients": [{"usage": usage}]}
boards = {}
for b in range(16):
    boards[str(b)] = {
        "cpus": [device({"ri.cpu_id": b * 64 + i, "ri.cpu_state": "online", "ri.cpu_speed": 1800,
                         "ri.cpu_ecache": 8},
                        {"ri.client_rsrc": "cpu%d" % i, "ri.client_usage": "pset 1 (batch)",
                         "ri.query_state": 0}) for i in range(64)],
        "mems": [device({"ri.mem_brd": 65536, "ri.mem_perm": 1024, "ri.mem_addr": "0x1c000000000",
                         "ri.mem_domain": 196608},
                        {"ri.client_rsrc": "kernel cage", "ri.client_usage": "permanent"})],
        "ios": [device({"ri.io_drv_inst": "pci%d" % i},
                       {"ri.client_rsrc": "/dev/dsk/c%dt0d0s0" % i, "ri.client_usage": "mounted"})
                for i in range(32)],
    }
json.dump({"domains": [{"name": "big", "boards": list(range(16))}], "boards": boards},
          open(sys.argv[1], "w"))
PY

serve() {
    KELVARA_PLATFORM=$1 "$agent" --listen "unix:$dir/agent.sock" 2>/dev/null &
    pid=$!
    for _ in $(seq 100); do [ -S "$dir/agent.sock" ] && return; sleep 0.05; done
    echo "rhm-agent-load.sh: the daemon did not start" >&2
    exit 1
}

serve ""
for clients in 1 8 50; do
    echo "built-in dom1: $("$load" "unix:$dir/agent.sock" "$clients" "$seconds" dom1 SB0 SB1 SB2 SB3)"
done
kill "$pid"; wait "$pid" 2>/dev/null || true
serve "$dir/large.json"
for clients in 1 8; do
    echo "16 boards: $("$load" "unix:$dir/agent.sock" "$clients" "$seconds" big \
        $(for b in $(seq 0 15); do printf 'SB%d ' "$b"; done))"
done
