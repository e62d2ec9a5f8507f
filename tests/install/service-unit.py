#!/usr/bin/env python3
"""The service unit as built: an exposure of at most 2.0 by `systemd-analyze security`, no fault
found by `systemd-analyze verify`, and a daemon whose system calls, while it serves and reloads,
all pass the unit's system call filter (traced with strace, held against the sets that
`systemd-analyze syscall-filter` expands).

    service-unit.py UNIT_DIR RHM_AGENT KELVARA SAMPLE_PLATFORM

Exit 77 (skipped) without systemd-analyze; the system call check is skipped without strace.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAX_EXPOSURE = 2.0
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def check_exposure(service):
    result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", service])
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
    if not found:
        fail("no exposure level from systemd-analyze security:\n" + result.stdout + result.stderr)
        return
    exposure = float(found.group(1))
    print(f"exposure {exposure}")
    if exposure > MAX_EXPOSURE:
        fail(f"exposure {exposure} above {MAX_EXPOSURE}:\n" +
             "\n".join(line for line in result.stdout.splitlines() if "\u2717" in line))


def check_verify(work, unit_dir, rhm_agent):
    # verify wants ExecStart's program to be there: the built one stands in for the installed.
    for name in ("rhm-agent.service", "rhm-agent.socket"):
        with open(os.path.join(unit_dir, name)) as source:
            text = source.read()
        text = re.sub(r"^ExecStart=\S*rhm-agent", "ExecStart=" + rhm_agent, text, flags=re.M)
        with open(os.path.join(work, name), "w") as out:
            out.write(text)
    units = [os.path.join(work, n) for n in ("rhm-agent.service", "rhm-agent.socket")]
    result = run(["systemd-analyze", "verify", "--man=no"] + units)
    # An unknown or misspelt directive is only a warning: any word of it is a fault here.
    said = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or said:
        fail(f"systemd-analyze verify (status {result.returncode}):\n{said}")


def expand(group, seen=None):
    """The system calls of a filter group, its nested groups expanded."""
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    result = run(["systemd-analyze", "syscall-filter", "--no-pager", group])
    calls = set()
    for line in result.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= expand(word, seen) if word.startswith("@") else {word}
    return calls


def allowed_calls(service):
    """What the unit's SystemCallFilter= lines let through: the first list allows, every list
    after it that starts with ~ takes away."""
    allowed = None
    with open(service) as unit:
        for line in unit:
            if not line.startswith("SystemCallFilter="):
                continue
            value = line.split("=", 1)[1].strip()
            deny = value.startswith("~")
            names = set()
            for word in value.lstrip("~").split():
                names |= expand(word) if word.startswith("@") else {word}
            if deny:
                allowed = (allowed or set()) - names
            else:
                allowed = names if allowed is None else allowed | names
    return allowed


def check_system_calls(work, service, rhm_agent, kelvara, sample_platform):
    allowed = allowed_calls(service)
    if not allowed:
        fail("the unit filters no system calls")
        return
    if shutil.which("strace") is None:
        print("[ SKIPPED  ] no strace: the daemon's system calls are not checked")
        return
    # The sanitizers' runtime makes calls of its own, which no installed daemon makes.
    if "libasan" in run(["ldd", rhm_agent]).stdout:
        print("[ SKIPPED  ] a sanitized build: the daemon's system calls are not checked")
        return
    socket_path = os.path.join(work, "agent.sock")
    trace = os.path.join(work, "trace")
    log = open(os.path.join(work, "agent.log"), "w+")
    env = {k: v for k, v in os.environ.items() if k != "KELVARA_PLATFORM"}
    env["LC_ALL"] = "C"
    daemon = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, rhm_agent, "--listen", "unix:" + socket_path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, env=env)
    status = None
    try:
        for _ in range(400):
            log.seek(0)
            if "listening on" in log.read():
                break
            time.sleep(0.05)
        # The signals go to the daemon, strace's child, not to strace.
        with open(f"/proc/{daemon.pid}/task/{daemon.pid}/children") as children:
            traced = int(children.read().split()[0])
        with open(sample_platform) as source:
            platform = json.load(source)
        agents = platform.setdefault("agents", {})
        for domain in platform["domains"]:
            agents.setdefault(domain["name"], {})["address"] = "unix:" + socket_path
        addressed = os.path.join(work, "platform.json")
        with open(addressed, "w") as out:
            json.dump(platform, out)
        env["KELVARA_PLATFORM"] = addressed
        for args in (["-d", "dom1"], ["-v", "-d", "dom2"]):
            result = run([kelvara] + args, env=env)
            if result.returncode != 0:
                fail(f"kelvara {' '.join(args)} through the traced daemon: status "
                     f"{result.returncode}\n{result.stderr}")
        os.kill(traced, signal.SIGHUP)
        for _ in range(400):
            log.seek(0)
            if "SIGHUP:" in log.read():
                break
            time.sleep(0.05)
        os.kill(traced, signal.SIGTERM)
        status = daemon.wait(timeout=60)
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
    if status != 0:
        log.seek(0)
        fail(f"the traced daemon exited with {status}:\n{log.read()}")
    used = set()
    started = False
    with open(trace) as lines:
        for line in lines:
            # "PID name(args...) = result"; the daemon's own calls start after its execve.
            found = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
            if not found:
                continue
            if found.group(1) == "execve" and rhm_agent in line:
                started = True
                continue
            if started:
                used.add(found.group(1))
    if not used:
        fail("no system calls traced")
    refused = sorted(used - allowed)
    print(f"{len(used)} system calls used, all within the filter" if not refused else "")
    if refused:
        fail("system calls the unit's filter refuses: " + " ".join(refused))


def main():
    unit_dir, rhm_agent, kelvara, sample_platform = (os.path.abspath(a) for a in sys.argv[1:5])
    if shutil.which("systemd-analyze") is None:
        print("[ SKIPPED  ] no systemd-analyze")
        return 77
    service = os.path.join(unit_dir, "rhm-agent.service")
    with tempfile.TemporaryDirectory(prefix="kelvara-unit.") as work:
        check_exposure(service)
        check_verify(work, unit_dir, rhm_agent)
        check_system_calls(work, service, rhm_agent, kelvara, sample_platform)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
