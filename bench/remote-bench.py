#!/usr/bin/env python3
"""kelvara's remote agents beside one ssh login, whole processes, paired in one run.

    remote-bench.py KELVARA RHM_AGENT SAMPLE_PLATFORM [ROUNDS]

Starts an sshd of its own on 127.0.0.1 with keys made for the run (in a temporary folder, for the
user who runs it), then, round after round, runs `ssh ... true` with the options kelvara gives ssh,
and beside it kelvara with every domain's agent on the far side of that sshd (rhm-agent --stdio,
serving the same platform): 1, 4 and 16 one-board domains by device, and 4 and 16 boards of one
domain by board; and the 16 domains once more through a master connection that persists
(ControlMaster, ControlPersist), as an operator's ssh configuration may give. Then the same reports with the agents behind one rhm-agent on a Unix socket,
beside the in-process agents, for 1 and 16 domains. Each figure is the median wall time of ROUNDS
runs (default 21), after 2 rounds to warm up; a ratio is the median of the ratios within each
round; CPU is that of the process and of the children it reaped (kelvara's ssh processes), on
this side only. The sshd's sessions run the remote user's bash without ~/.bashrc (SetEnv SHLVL=1), so
that the concurrent sessions of one run, all of one user on one host here, do not queue on what
that file does; `ssh ... true` is run the same way.
"""
import json
import os
import pwd
import random
import resource
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

kelvara, rhm_agent, sample = (os.path.abspath(a) for a in sys.argv[1:4])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 21
user = pwd.getpwuid(os.getuid()).pw_name


cpu_spent = {}


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, env=None, name=None):
    """Wall seconds of one run; the CPU of the process and of the children it reaped (ssh's
    included) is added up under name."""
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.decode()))
    if name is not None:
        cpu_spent.setdefault(name, []).append(children_cpu() - cpu)
    return took


def platform_file(path, domains, agent):
    """A platform of the sample's board contents: domains maps a name to its boards."""
    with open(sample) as f:
        boards = json.load(f)["boards"]
    for board in range(16):
        boards.setdefault(str(board), boards[str(board % 14)])
    platform = {"domains": [{"name": name, "boards": list(b)} for name, b in domains.items()],
                "boards": boards}
    if agent is not None:
        platform["agents"] = {name: agent for name in domains}
    with open(path, "w") as f:
        json.dump(platform, f)
    return path


with tempfile.TemporaryDirectory(prefix="kelvara-remote-bench.") as work:
    def at(name):
        return os.path.join(work, name)

    for key in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", at(key)], check=True)
    with open(at("user_key.pub")) as f, open(at("authorized_keys"), "w") as out:
        out.write(f.read())
    if os.getuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)
    sshd = None
    for _ in range(5):
        port = random.randint(20000, 60000)
        with open(at("sshd_config"), "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile %s\n"
                    "AuthorizedKeysFile %s\nUsePAM no\nStrictModes no\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nAllowUsers %s\nSetEnv SHLVL=1\n"
                    "MaxStartups 100\nMaxSessions 100\n"
                    % (port, at("host_key"), at("sshd.pid"), at("authorized_keys"), user))
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", at("sshd_config")],
                                stdin=subprocess.DEVNULL, stderr=open(at("sshd.log"), "w"))
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                if sshd.poll() is not None:
                    break
                time.sleep(0.05)
        else:
            break
        if sshd.poll() is None:
            break
    else:
        sys.exit("sshd did not start")
    try:
        with open(at("host_key.pub")) as f:
            host_key = f.read()
        with open(at("known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s" % (port, host_key))
        options = ["-F", "/dev/null", "-i", at("user_key"), "-o", "IdentitiesOnly=yes",
                   "-o", "UserKnownHostsFile=" + at("known_hosts"),
                   "-o", "GlobalKnownHostsFile=/dev/null"]
        ssh_true = ["ssh", "-o", "BatchMode=yes", "-T", "-p", str(port)] + options + \
                   ["--", "127.0.0.1", "true"]

        one_board_domains = {"d%d" % b: [b] for b in range(16)}
        one_domain = {"big": list(range(16))}
        served = {"domains": platform_file(at("domains.json"), one_board_domains, None),
                  "one": platform_file(at("one.json"), one_domain, None)}

        # An operator's master connection that persists: the sessions of later runs open on it.
        master = ["-o", "ControlMaster=auto", "-o", "ControlPath=" + at("cm-%C"),
                  "-o", "ControlPersist=600"]

        def over_ssh(which, extra=()):
            command = "env %s %s --stdio" % (shlex.quote("KELVARA_PLATFORM=" + served[which]),
                                            shlex.quote(rhm_agent))
            agent = {"address": "ssh:%s@127.0.0.1:%d" % (user, port),
                     "ssh_options": options + list(extra), "remote_command": command}
            domains = one_board_domains if which == "domains" else one_domain
            return platform_file(at(which + ("-master" if extra else "") + "-ssh.json"),
                                 domains, agent)

        boards = ["sb%d" % b for b in range(16)]
        reports = [
            ("1 domain", "domains", ["sb0"]),
            ("4 domains", "domains", boards[:4]),
            ("16 domains", "domains", boards),
            ("by board, 4 boards of 1 domain", "one", ["-p", "byboard"] + boards[:4]),
            ("by board, 16 boards of 1 domain", "one", ["-p", "byboard", "-d", "big"]),
        ]
        ssh_platforms = {which: over_ssh(which) for which in ("domains", "one")}
        ssh_platforms["master"] = over_ssh("domains", master)
        reports.append(("16 domains, a master connection", "master", boards))

        def env(platform):
            e = dict(os.environ, KELVARA_PLATFORM=platform, LC_ALL="C")
            e.pop("KELVARA_REQUEST_LOG", None)
            return e

        walls = {name: [] for name, _, _ in reports}
        ratios = {name: [] for name, _, _ in reports}
        base = []
        for round_ in range(rounds + 2):
            true_s = timed(ssh_true, name="ssh ... true")
            row = {name: timed([kelvara] + args, env(ssh_platforms[which]), name)
                   for name, which, args in reports}
            if round_ < 2:
                continue
            base.append(true_s)
            for name in row:
                walls[name].append(row[name])
                ratios[name].append(row[name] / true_s)

        targets = {"4 domains": 1.3, "16 domains": 2.0, "by board, 4 boards of 1 domain": 1.2}
        print("remote agents through ssh to 127.0.0.1, whole processes, median of %d rounds"
              % rounds)
        def cpu_ms(name):
            return statistics.median(cpu_spent[name][2:]) * 1000

        print("%-44s %9s %10s %8s  %s" % ("", "wall ms", "/ssh true", "CPU ms", "target"))
        print("%-44s %9.1f %10s %8.0f" % ("ssh ... true", statistics.median(base) * 1000, "1.00",
                                          cpu_ms("ssh ... true")))
        for name, _, _ in reports:
            ratio = statistics.median(ratios[name])
            target = targets.get(name)
            verdict = "" if target is None else "<= %.1f: %s" % (
                target, "met" if ratio <= target else "NOT met")
            print("%-44s %9.1f %10.2f %8.0f  %s" % ("kelvara, " + name,
                                                   statistics.median(walls[name]) * 1000, ratio,
                                                   cpu_ms(name), verdict))
        with open(at("sshd.log")) as f:
            logins = f.read().count("Accepted publickey")
        print("logins: %d, for %d runs of ssh ... true and %d of kelvara (%d sessions a round)"
              % (logins, rounds + 2, (rounds + 2) * len(reports), 1 + 4 + 16 + 1 + 1 + 16))
    finally:
        subprocess.run(["ssh", "-p", str(port)] + options + master + ["-O", "exit", "127.0.0.1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sshd.terminate()
        sshd.wait()

    # The daemon over a Unix socket, beside the in-process agents.
    agent = subprocess.Popen([rhm_agent, "--listen", "unix:" + at("agent.sock")],
                             env=dict(os.environ, KELVARA_PLATFORM=served["domains"]),
                             stdin=subprocess.DEVNULL, stderr=open(at("agent.log"), "w"))
    try:
        for _ in range(200):
            with open(at("agent.log")) as f:
                if "listening on" in f.read():
                    break
            time.sleep(0.05)
        daemon = platform_file(at("domains-unix.json"), one_board_domains,
                               {"address": "unix:" + at("agent.sock")})
        runs = {"1 domain": ["sb0"], "16 domains": boards}
        local, remote = {n: [] for n in runs}, {n: [] for n in runs}
        for round_ in range(5 * rounds + 5):
            for name, args in runs.items():
                a = timed([kelvara] + args, env(served["domains"]))
                b = timed([kelvara] + args, env(daemon))
                if round_ >= 5:
                    local[name].append(a)
                    remote[name].append(b)
        print()
        print("the daemon over a Unix socket, whole processes, median of %d rounds" % (5 * rounds))
        print("%-44s %9s %12s %10s" % ("", "wall ms", "in-process", "/in-proc"))
        for name in runs:
            ratio = statistics.median(r / l for r, l in zip(remote[name], local[name]))
            print("%-44s %9.2f %12.2f %10.2f" % ("kelvara, " + name,
                                                statistics.median(remote[name]) * 1000,
                                                statistics.median(local[name]) * 1000, ratio))
    finally:
        agent.terminate()
        agent.wait()
