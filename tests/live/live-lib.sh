# Shared by the live-host tests: the shell helpers of every test script, and a live rhm-agent on
# a Unix socket that is stopped on exit.
. "$(dirname "${BASH_SOURCE[0]}")/../support/test-lib.sh"
agent_pid=
before_cleanup() {
    if [ -n "$agent_pid" ]; then
        kill -TERM "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null
    fi
}
work_dir live

# start_live_agent RHM_AGENT ARGS...: serves on $work/agent.sock; waits up to 10 s.
start_live_agent() {
    local agent=$1
    shift
    "$agent" --live "$@" --listen "unix:$work/agent.sock" </dev/null >/dev/null 2>"$work/agent.log" &
    agent_pid=$!
    for _ in $(seq 100); do
        grep -q '^rhm-agent: listening on' "$work/agent.log" && return 0
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "rhm-agent --live $* did not start:"
    sed 's/^/    /' "$work/agent.log"
    return 1
}

stop_live_agent() {
    kill -TERM "$agent_pid"
    wait "$agent_pid" || fail "rhm-agent stopped with status $?"
    agent_pid=
}

# with_address IN OUT: the platform file IN with its one agent reached at the socket.
with_address() {
    sed "s|\"source\": \"live\"|\"source\": \"live\", \"address\": \"unix:$work/agent.sock\"|" "$1" >"$2"
}
