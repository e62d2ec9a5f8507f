#!/usr/bin/env bash
# Runs one golden case with the agent of every domain on the far side of ssh: an sshd of the
# test's own on 127.0.0.1, with a host key and a user key made for the run, and rhm-agent --stdio
# as every agent's remote command. The case's expected files are compared as the in-process run
# compares them, and no ssh or rhm-agent process may outlive the run, whether it failed or not.
#
#   golden-through-ssh.sh CASE_DIR BIN_DIR RHM_AGENT SET_AGENT_ADDRESS SAMPLE_PLATFORM
#
# The far side serves the case's platform file, or the sample platform (the built-in one) when the
# case has none. Exit 77 (skipped) where sshd is not installed. The cases that do not apply
# through the daemon (a command that sets its own platform, a platform file error, a platform file
# that cannot be put behind an agent or that gives an agent an address already) are not
# registered here either.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
export LC_ALL=C
unset LANGUAGE

sshd=/usr/sbin/sshd
for program in "$sshd" /usr/bin/ssh /usr/bin/ssh-keygen; do
    [ -x "$program" ] || skip "openssh-server and openssh-client are not installed"
done
golden_case_behind_agents "$@"

work_dir ssh-golden
sshd_pid=
# shellcheck disable=SC2317  # called by the exit trap of test-lib.sh
before_cleanup() {
    if [ -n "$sshd_pid" ]; then
        kill -TERM "$sshd_pid" 2>/dev/null
        wait "$sshd_pid" 2>/dev/null
    fi
}

for key in host_key user_key; do
    ssh-keygen -q -t ed25519 -N '' -C 'kelvara test' -f "$work/$key" || exit 2
done
cp "$work/user_key.pub" "$work/authorized_keys"
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd

# Waits up to 10 s for sshd to listen on a free port; a few ports are tried. SHLVL=1
# keeps the remote user's bash from reading ~/.bashrc, as it does for a command run by sshd at
# the first level: whatever that file does (rehashing a tool's shims under a lock, say) would
# queue the concurrent sessions of all the tests that run at once.
start_sshd() {
    local attempt port
    for attempt in 1 2 3 4 5; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        cat >"$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $(id -un)
SetEnv SHLVL=1
CONFIG
        "$sshd" -D -e -f "$work/sshd_config" </dev/null >/dev/null 2>"$work/sshd.log" &
        sshd_pid=$!
        # Its own line, not a connection: the port may be another server's.
        for _ in $(seq 100); do
            if grep -q "^Server listening on 127.0.0.1 port $port\." "$work/sshd.log"; then
                ssh_port=$port
                return 0
            fi
            kill -0 "$sshd_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$sshd_pid" 2>/dev/null
        wait "$sshd_pid" 2>/dev/null
        sshd_pid=
        [ "$attempt" = 5 ] && cat "$work/sshd.log"
    done
    return 1
}
start_sshd || { echo "$name: sshd did not start"; exit 2; }
echo "[127.0.0.1]:$ssh_port $(cat "$work/host_key.pub")" >"$work/known_hosts"

# Every process of this run carries the work folder: ssh in its key's path, the far side's
# rhm-agent in its environment.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
served=${case_platform:-$sample_platform}
remote_command="env $(quote "KELVARA_SSH_GOLDEN=$work") $(quote "KELVARA_PLATFORM=$served") $(quote "$rhm_agent") --stdio 2>>$(quote "$work/agent")."'$$'".log"
settings=$(jq -cn --arg key "$work/user_key" --arg known "UserKnownHostsFile=$work/known_hosts" \
    --arg command "$remote_command" \
    '{ssh_options: ["-F", "/dev/null", "-i", $key, "-o", "IdentitiesOnly=yes", "-o", $known,
                    "-o", "GlobalKnownHostsFile=/dev/null"],
      remote_command: $command}')

cp -R "$case_dir" "$work/case"
rm -f "$work/case/platform"
"$set_agent_address" "$served" "$work/case/platform.json" "ssh:$(id -un)@127.0.0.1:$ssh_port" \
    "$settings"
case $? in
0) ;;
3) not_behind_agents "its platform file is not one to put behind an agent" ;;
*) exit 2 ;;
esac

# The processes named NAME (ssh, rhm-agent) that belong to this run, one per line.
left_of_run() {
    local proc comm
    for proc in /proc/[0-9]*; do
        [ "${proc#/proc/}" = "$sshd_pid" ] && continue
        read -r comm 2>/dev/null <"$proc/comm" || continue
        [ "$comm" = "$1" ] || continue
        if tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qF "$work" ||
            tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qF "$work"; then
            echo "${proc#/proc/} $(tr '\0' ' ' 2>/dev/null <"$proc/cmdline")"
        fi
    done
}

if ! bash "$runner" "$work/case" "$bin_dir" >"$work/run.out" 2>&1; then
    fail "differs from the expected files through ssh:"
    sed 's/^/    /' "$work/run.out"
fi
# kelvara reaps its ssh before it exits; the far side's agent ends once its session has closed.
left=$(left_of_run ssh)
[ -z "$left" ] || fail "ssh left running after kelvara: $left"
for _ in $(seq 100); do
    left=$(left_of_run rhm-agent)
    [ -z "$left" ] && break
    sleep 0.1
done
[ -z "$left" ] || fail "rhm-agent left running on the far side: $left"

# Each session, a log of its own on the far side, served one domain, and each run of kelvara
# made one session per domain at most. Every request that kelvara logged reached the far side; a
# run that stops at a failure may have asked the later domains already.
if [ -f "$case_dir/requests" ]; then
    runs=$(grep -oE '(^|[;|&] *|env [^ ]+ )kelvara( |$)' "$case_dir/cmd" | wc -l)
    : >"$work/sessions"
    for log in "$work"/agent.*.log; do
        [ -f "$log" ] || continue
        sed -n 's/.* domain=\([^ ]*\) .*/\1/p' "$log" | sort -u >"$work/session"
        [ "$(wc -l <"$work/session")" -le 1 ] ||
            fail "one session served several domains: $(cat "$log")"
        cat "$work/session" >>"$work/sessions"
    done
    while read -r count domain; do
        [ "$count" -le "$runs" ] || fail "$count sessions for domain $domain in $runs run(s)"
    done < <(sort "$work/sessions" | uniq -c)
    sent=$(wc -l <"$case_dir/requests")
    served=$(cat "$work"/agent.*.log 2>/dev/null | grep -c ' domain=')
    if [ "$(cat "$case_dir/status")" = 0 ]; then
        [ "$sent" = "$served" ] || fail "kelvara sent $sent requests, rhm-agent logged $served"
    else
        [ "$sent" -le "$served" ] || fail "kelvara sent $sent requests, rhm-agent logged $served"
    fi
fi

finish "$name: ok through ssh"
