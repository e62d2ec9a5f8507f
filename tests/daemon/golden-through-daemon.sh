#!/usr/bin/env bash
# Runs one golden case with the agent of every domain behind a real rhm-agent, once over a Unix
# socket and once over TCP on the loopback address, and compares the case's expected files as
# the in-process run does: a report reads the same whichever way its agents are reached.
#
#   golden-through-daemon.sh CASE_DIR BIN_DIR RHM_AGENT SET_AGENT_ADDRESS SAMPLE_PLATFORM
#
# The daemon serves the case's platform file (its own platform.json or the shared one that its
# file `platform` names), or the built-in platform when the case has none; kelvara gets a copy of
# that file in which every domain's agent has the daemon's address.
# A case that does not apply through a daemon (its command sets its own platform, its point is a
# platform file error, no daemon can serve its platform file, or that file already gives an agent
# an address) is not registered (tests/daemon/CMakeLists.txt); given one, the script fails and
# says which.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"

# The daemon's log is read below for its English lines, whatever locale the suite runs in.
export LC_ALL=C
unset LANGUAGE

golden_case_behind_agents "$@"

work_dir daemon-golden
agent_pid=
# shellcheck disable=SC2317  # called by the exit trap of test-lib.sh
before_cleanup() {
    if [ -n "$agent_pid" ]; then
        kill -KILL "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null
    fi
}

# Waits up to 10 s for the daemon to name its address, or to end.
start_agent() {
    : >"$work/agent.log"
    if [ -n "$case_platform" ]; then
        KELVARA_PLATFORM=$case_platform ASAN_OPTIONS=detect_leaks=1 \
            "$rhm_agent" --listen "$1" \
            </dev/null >/dev/null 2>"$work/agent.log" &
    else
        env -u KELVARA_PLATFORM ASAN_OPTIONS=detect_leaks=1 "$rhm_agent" --listen "$1" \
            </dev/null >/dev/null 2>"$work/agent.log" &
    fi
    agent_pid=$!
    address=
    for _ in $(seq 100); do
        address=$(sed -n 's/^rhm-agent: listening on //p' "$work/agent.log")
        [ -n "$address" ] && return 0
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    # A platform file that kelvara never reads (the command line fails first) may be one that no
    # daemon can serve.
    grep -q '^rhm-agent: no usable platform' "$work/agent.log" &&
        not_behind_agents "no daemon can serve its platform file"
    fail "rhm-agent did not start:"
    sed 's/^/    /' "$work/agent.log"
    return 1
}

# SIGTERM, then up to 10 s for a clean stop: status 0 and, for a Unix socket, no file left.
stop_agent() {
    kill -TERM "$agent_pid"
    for _ in $(seq 100); do
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$agent_pid" 2>/dev/null; then
        fail "rhm-agent did not stop on SIGTERM"
        return
    fi
    wait "$agent_pid"
    local status=$?
    agent_pid=
    [ "$status" = 0 ] || fail "rhm-agent stopped with status $status"
    grep -qx 'rhm-agent: stopping on SIGTERM' "$work/agent.log" || fail "rhm-agent logged no stop"
    [ -e "$work/agent.sock" ] && fail "rhm-agent left its socket file behind"
}

for transport in unix tcp; do
    case $transport in
    unix) listen=unix:$work/agent.sock ;;
    tcp) listen=tcp:127.0.0.1:0 ;;
    esac
    test_label="$name ($transport)"
    start_agent "$listen" || continue

    rm -rf "$work/case"
    cp -R "$case_dir" "$work/case"
    # The copy gets a platform.json of its own in place of any shared one.
    rm -f "$work/case/platform"
    platform=${case_platform:-$sample_platform}
    "$set_agent_address" "$platform" "$work/case/platform.json" "$address"
    case $? in
    0) ;;
    3) not_behind_agents "its platform file is not one to put behind a daemon" ;;
    *) exit 2 ;;
    esac

    if ! bash "$runner" "$work/case" "$bin_dir" >"$work/run.out" 2>&1; then
        fail "differs from the expected files through rhm-agent:"
        sed 's/^/    /' "$work/run.out"
    fi
    stop_agent

    # The daemon logs one line per request, and it saw every request that kelvara logged. A run
    # that stops at a failure may have asked the later domains already.
    if [ -f "$case_dir/requests" ]; then
        sent=$(wc -l <"$case_dir/requests")
        served=$(grep -c '^rhm-agent: #[0-9]* .*domain=' "$work/agent.log")
        if [ "$(cat "$case_dir/status")" = 0 ]; then
            [ "$sent" = "$served" ] || fail "kelvara sent $sent requests, rhm-agent logged $served"
        else
            [ "$sent" -le "$served" ] || fail "kelvara sent $sent requests, rhm-agent logged $served"
        fi
    fi
done

finish "$name: ok through rhm-agent over unix and tcp"
