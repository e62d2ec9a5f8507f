#!/usr/bin/env python3
"""Checks that kelvara-export says what kelvara says, on every golden platform.

    export-matches-report.py BIN_DIR GOLDEN_DIR SCHEMA

BIN_DIR holds kelvara and kelvara-export. Each command runs under both programs with the same
arguments and platform: the command line of every golden case (tests/golden/cases/*/cmd), and on
every platform that a case uses (its own platform.json, a shared tests/golden/platforms/NAME.json,
or the built-in platform) every domain with -d, all sixteen boards by device and by board, and a
query of each board that a domain owns. For each run:

- both send the same requests (kelvara stops at a failure that kelvara-export goes past);
- a document kelvara-export writes validates against SCHEMA;
- the document, rendered back into kelvara's tables by the model of kelvara's report below, is
  what kelvara printed: the same standard output, the same standard error and the same status
  (where the document shows a domain's answer as failed, kelvara's output up to that answer);
- each board the document lists as not reported carries the message kelvara printed for it;
- where kelvara reports nothing (no configuration, a domain it cannot report, a command-line
  error), kelvara-export ends with the same status, its document says why and has no domain,
  and kelvara's messages are its own (those of a command-line error are kelvara-export's own,
  in their own form); where the output cannot be written, it ends as kelvara does.
The expected documents of tests/golden/export-cases validate against SCHEMA as well.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import jsonschema

BIN_DIR, GOLDEN_DIR, SCHEMA_PATH = map(os.path.abspath, sys.argv[1:4])
with open(SCHEMA_PATH, encoding="utf-8") as f:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(f))

SAMPLE_PLATFORM = os.path.join(GOLDEN_DIR, "..", "..", "data", "sample-platform.json")

# Exit statuses of kelvara for the failures that kelvara-export records in a domain.
CLASS_STATUS = {"socket": 5, "communication": 5, "refused": 6, "unpack": 6, "answer": 6}
EXPORT_PARTIAL = 3


def width(text):
    """Length in bytes, as printf pads."""
    return len(text.encode("utf-8", "surrogateescape"))


def pad(text, n):
    return text + " " * max(0, n - width(text))


def cols(*fields):
    """Left-aligned fields of minimum widths: cols(("a", 10), ("b", 7))."""
    return "".join(pad(text, n) for text, n in fields)


def num(value):
    return "-" if value is None else "%d" % value


def shown(text):
    return "-" if text is None else text


def terminal_text(text):
    """A text from outside as kelvara shows it on a terminal: C0, DEL and C1 controls and the
    invisible or reordering characters as \\xNN of their UTF-8 bytes; printable text as it is.
    (The document holds well-formed text only, so kelvara's escaping of broken UTF-8 does not
    arise here.)"""
    out = []
    for ch in text:
        code = ord(ch)
        if (code < 0x20 or code == 0x7F or 0x80 <= code <= 0x9F or 0x200B <= code <= 0x200F
                or 0x2028 <= code <= 0x202E or 0x2066 <= code <= 0x2069 or code == 0xFEFF):
            out.append("".join("\\x%02x" % b for b in ch.encode("utf-8")))
        else:
            out.append(ch)
    return "".join(out)


def escape_answer_texts(value):
    """Every string of an answer's devices, as kelvara prints it."""
    if isinstance(value, str):
        return terminal_text(value)
    if isinstance(value, list):
        return [escape_answer_texts(item) for item in value]
    if isinstance(value, dict):
        return {key: escape_answer_texts(item) for key, item in value.items()}
    return value


class KelvaraExit(Exception):
    def __init__(self, status, message, partial_answer=False):
        super().__init__(message)
        self.status = status
        self.message = message
        # kelvara printed part of the failing answer, which the document leaves out.
        self.partial_answer = partial_answer


class Report:
    """kelvara's report (by device, by board, query, collated), from a kelvara-export document."""

    def __init__(self, doc):
        self.mode = {"bydevice": 1, "byboard": 2, "query": 3, "force": 3}[doc["report"]]
        self.collate = self.mode in (1, 3) and len(doc["domains"]) > 1
        self.mem_header_printed = False
        self.drain_occurred = False
        self.out = []
        self.lists = {"cpu": [], "mem": [], "io": []}
        # What came from the agent is escaped, and so are the domains' names where the report
        # shows them; board names are kelvara's own.
        for domain in doc["domains"]:
            for board in domain["boards"]:
                for key in ("request_id", "cpus", "memory", "io_devices"):
                    if key in board:
                        board[key] = escape_answer_texts(board[key])
        self.doc = doc

    def p(self, text):
        self.out.append(text)

    def run(self):
        try:
            for domain in self.doc["domains"]:
                self.domain(domain)
            if self.collate:
                self.collated_tables()
            return "".join(self.out), "", 0, False
        except KelvaraExit as e:
            return "".join(self.out), e.message, e.status, e.partial_answer

    def domain(self, domain):
        for request in range(domain["requests"]):
            if domain["error"] is not None and request == domain["requests"] - 1:
                error = domain["error"]
                raise KelvaraExit(CLASS_STATUS[error["class"]], error["message"] + "\n",
                                  error["class"] == "answer")
            aps = [b for b in domain["boards"] if b["request"] == request]
            collate = 0 if self.mode == 2 else self.collate
            self.cpu_mem(terminal_text(domain["name"]), aps, collate)
            self.io(terminal_text(domain["name"]), aps, collate)

    # CPU and memory tables of one answer.
    def cpu_heading(self):
        self.p("CPU\n---\n")
        if self.mode == 2:
            self.p("id     state    speed  ecache  usage\n")
        elif self.mode == 3:
            self.p("domain    board  id     state    speed  ecache  query  usage:reason\n")
        else:
            self.p("domain    board  id     state    speed  ecache  usage\n")

    def cpu_mem(self, domain, aps, collate):
        req_id = None
        heading = False
        for ap in aps:
            if ap["request_id"] is not None:
                req_id = ap["request_id"]
            if self.mode == 2:
                banner = "\tBoard %s - Domain %s\n" % (ap["board"], domain)
                self.p(banner + "\t" + "=" * (width(banner) - 2) + "\n")
                self.cpu_heading()
            elif not heading and not collate:
                self.cpu_heading()
                heading = True
            for cpu in ap["cpus"]:
                self.cpu(domain, cpu, req_id, collate)
        if not collate:
            self.p("\n")
        for ap in aps:
            if ap["request_id"] is not None:
                req_id = ap["request_id"]
            for unit in ap["memory"]:
                self.mem(domain, unit, req_id, collate)
        if not collate:
            self.p("\n")

    @staticmethod
    def query_result(client, io=False):
        state = {"ok": 0, "fail": 1}.get(client["state"], -1)
        reason = client["reason"] if io or state == 1 else None
        q = {0: "ok", 1: "fail"}.get(state, "-")
        return cols((q, 7)) + (reason if reason is not None else "") + "\n"

    def cpu(self, domain, cpu, req_id, collate):
        if req_id is None:
            raise KelvaraExit(7, "generateCPUText(): Null pointer encountered.\n")
        values = [(num(cpu["id"]), 7), (shown(cpu["state"]), 9), (num(cpu["speed"]), 7),
                  (num(cpu["ecache"]), 8)]
        row = cols(*values) if self.mode == 2 else cols((domain, 10), (req_id, 7), *values)
        for client in cpu["clients"]:
            usage = client["usage"] if client["usage"] is not None else ""
            if self.mode == 2 or collate:
                row += usage
            elif self.mode == 3:
                row += self.query_result(client)
            else:
                row += usage + "\n"
        if collate or not cpu["clients"] or self.mode == 2:
            row += "\n"
        (self.lists["cpu"].append if collate else self.p)(row)

    def mem_heading(self, drain):
        self.p("Memory\n")
        if drain:
            self.p("drain in progress:\n-----------------\n")
            if self.mode == 2:
                self.p("board  perm   base          domain  target  deleted  remaining\n"
                       "memMB  memMB  address       mem MB  board   mem MB   mem MB\n")
            else:
                self.mem_header_printed = True
                self.p("                 board  perm   base          domain  target  deleted  remaining\n"
                       "domain    board  memMB  memMB  address       mem MB  board   mem MB   mem MB\n")
        else:
            self.p("------\n")
            if self.mode == 2:
                self.p("board  perm   base          domain\nmemMB  memMB  address       memMB\n")
            elif self.mode == 1:
                self.p("                 board  perm   base          domain\n"
                       "domain    board  memMB  memMB  address       memMB\n")
            else:
                self.p("                 board  perm   base          domain\n"
                       "domain    board  memMB  memMB  address       memMB   query  usage:reason\n")

    def mem(self, domain, unit, req_id, collate):
        if req_id is None:
            raise KelvaraExit(7, "generateMemText(): Null pointer encountered.\n")
        address = "-" if unit["base_address"] is None else "0x%x" % unit["base_address"]
        perm = "%d" % (unit["permanent_mb"] if unit["permanent_mb"] is not None else 0)
        plain = [(num(unit["board_mb"]), 7), (perm, 7), (address, 14), (num(unit["domain_mb"]), 8)]
        lead = [] if self.mode == 2 else [(domain, 10), (req_id, 7)]
        drain = unit["drain"]
        if drain is not None:
            if not self.mem_header_printed and not collate:
                self.mem_heading(True)
            if collate:
                self.drain_occurred = True
            row = cols(*lead, *plain, (drain["target"], 8), (num(drain["deleted_mb"]), 9),
                       (num(drain["remaining_mb"]), 7)) + "\n"
        else:
            if not self.mem_header_printed or self.mode == 2:
                self.mem_header_printed = True
                if not collate:
                    self.mem_heading(False)
            row = cols(*lead, *plain)
            if self.mode == 3 and not collate:
                results = [self.query_result(c) for c in unit["clients"]]
                row += "".join(results) if results else "\n"
            else:
                row += "\n"
        (self.lists["mem"].append if collate else self.p)(row)

    # I/O table of one answer.
    def io(self, domain, aps, collate):
        req_id = None
        section = column = False
        for ap in aps:
            if not section and not collate:
                self.p("IO Devices\n----------\n")
                section = True
            if ap["request_id"] is not None:
                req_id = ap["request_id"]
            for device in ap["io_devices"]:
                if not column:
                    column = True
                    if self.mode == 2:
                        self.p("device     resource               usage\n")
                    elif not collate and self.mode == 3:
                        self.p("domain    board  device     resource               query  usage:reason\n")
                    elif not collate:
                        self.p("domain    board  device     resource               usage\n")
                if req_id is None:
                    raise KelvaraExit(7, "generateIOText(): Null pointer encountered.\n")
                # kelvara ends the answer's I/O table at a device it cannot name.
                if device["driver_instance"] is None:
                    return
                self.io_device(domain, device, req_id, collate)
        if not collate:
            self.p("\n")

    def io_device(self, domain, device, req_id, collate):
        drv = device["driver_instance"]
        part = cols((drv, 11)) if self.mode == 2 else cols((domain, 10), (req_id, 7), (drv, 11))
        emit = self.lists["io"].append if collate else self.p
        for client in device["clients"]:
            resource = cols((shown(client["resource"]), 23))
            if not collate and self.mode == 3:
                emit(part + resource + self.query_result(client, io=True))
            else:
                text = client["usage"] if collate or client["reason"] is None else client["reason"]
                emit(part + resource + (text if text is not None else "") + "\n")
        if not device["clients"]:
            emit(part + "\n")

    def collated_tables(self):
        self.p("CPU\n---\ndomain    board  id     state    speed  ecache  usage\n")
        self.p("".join(self.lists["cpu"]) + "\n")
        self.p("Memory\n")
        if self.drain_occurred:
            self.p("drain in progress:\n-----------------\n"
                   "                 board  perm   base          domain  target  deleted  remaining\n"
                   "domain    board  memMB  memMB  address       memMB   board   memMB    memMB\n")
        else:
            self.p("------\n                 board  perm   base          domain\n"
                   "domain    board  memMB  memMB  address       memMB\n")
        self.p("".join(self.lists["mem"]) + "\n")
        self.p("IO Devices\n----------\ndomain    board  device     resource               usage\n")
        self.p("".join(self.lists["io"]))


def case_platform(case_dir):
    shared = os.path.join(case_dir, "platform")
    if os.path.exists(shared):
        with open(shared, encoding="utf-8") as f:
            return os.path.join(GOLDEN_DIR, "platforms", f.read().strip() + ".json")
    own = os.path.join(case_dir, "platform.json")
    return "platform.json" if os.path.exists(own) else None


def run(command, case_dir, platform, work):
    """Runs one shell command line in case_dir; gives (stdout, stderr, status, requests)."""
    log = os.path.join(work, "requests")
    if os.path.exists(log):
        os.remove(log)
    env = {k: v for k, v in os.environ.items()
           if k not in ("KELVARA_PLATFORM", "KELVARA_REQUEST_LOG", "LANGUAGE", "LANG")
           and not k.startswith("LC_")}
    env.update(LC_ALL="C", PATH=BIN_DIR + ":" + env.get("PATH", ""), KELVARA_REQUEST_LOG=log)
    if platform is not None:
        env["KELVARA_PLATFORM"] = platform
    proc = subprocess.run(["bash", "-c", command], cwd=case_dir, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True)
    requests = ""
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="surrogateescape") as f:
            requests = f.read()
    decode = lambda b: b.decode("utf-8", "surrogateescape")
    return decode(proc.stdout), decode(proc.stderr), proc.returncode, requests


def compare(template, case_dir, platform, work):
    """Runs the command line under both programs (in place of {}); gives the differences."""
    k_out, k_err, k_status, k_req = run(template.format("kelvara"), case_dir, platform, work)
    e_out, e_err, e_status, e_req = run(template.format("kelvara-export"), case_dir, platform, work)
    faults = []
    if not e_req.startswith(k_req) or (k_status == 0 and e_req != k_req):
        faults.append("requests differ:\n  kelvara: %r\n  export:  %r" % (k_req, e_req))

    if ">" in template and k_status in (0, 7):
        # Standard output closed or full: kelvara-export always has a document to write, so it
        # fails as kelvara fails when its report cannot be written, with the same message.
        last = e_err.splitlines()[-1:]
        if e_status != 7 or not last or not last[0].startswith("Unable to write standard output") \
                or (k_status == 7 and k_err.splitlines()[-1:] != last):
            faults.append("status %d %r with standard output %s; kelvara: %d %r"
                          % (e_status, e_err, template.split()[-1], k_status, k_err))
        return faults

    if re.search(r" -h\b", template) and k_status == 2:
        # kelvara's -h is its usage text, kelvara-export's its help, with status 0.
        if e_status != 0 or not e_out.startswith("Usage:\n") or e_err:
            faults.append("-h: status %d %r %r" % (e_status, e_out[:40], e_err))
        return faults

    try:
        doc = json.loads(e_out)
        VALIDATOR.validate(doc)
    except (ValueError, jsonschema.ValidationError) as e:
        return faults + ["not a valid document (status %d): %s"
                         % (e_status, str(e).splitlines()[0])]

    if e_status not in (0, EXPORT_PARTIAL):
        # Nothing reported: the configuration or the command line failed, as for kelvara.
        error = doc["error"] or {}
        if e_status != k_status or doc["domains"] or \
                error.get("class") not in ({"usage"} if k_status == 2 else
                                           {"configuration", "unsupported"} if k_status == 1
                                           else set()):
            faults.append("ends unlike kelvara: status %d/%d, error %r"
                          % (k_status, e_status, doc["error"]))
        elif k_status == 2:
            expected = "kelvara-export: %s\nTry 'kelvara-export --help' for more information.\n" \
                % error["message"]
            if e_err != expected:
                faults.append("command-line error %r, document %r" % (e_err, error))
        elif e_err != as_export(k_err) or not k_err.endswith(error["message"] + "\n"):
            faults.append("messages differ:\n  kelvara: %r\n  export:  %r" % (k_err, e_err))
        return faults
    if doc["error"] is not None:
        faults.append("status %d with an error %r" % (e_status, doc["error"]))

    failed = [d["error"]["message"] + "\n" for d in doc["domains"] if d["error"] is not None]
    if (e_status == EXPORT_PARTIAL) != bool(failed):
        faults.append("status %d with %d failed domains" % (e_status, len(failed)))
    tail = "".join(failed)
    if not e_err.endswith(tail):
        faults.append("standard error does not end with the failures: %r" % e_err)
    list_messages = e_err[:len(e_err) - len(tail)]
    # With -d the domain list names no board ids; its messages are about the domain's boards.
    reasons = "".join(board["message"] + "\n" for board in doc["boards_not_reported"])
    if reasons != ("" if " -d " in template else list_messages):
        faults.append("boards not reported %r, but the list's messages are %r"
                      % (doc["boards_not_reported"], list_messages))

    out, message, status, partial_answer = Report(doc).run()
    same_out = k_out.startswith(out) if partial_answer else k_out == out
    if not same_out:
        faults.append("the document says other things than kelvara's tables:\n"
                      "--- kelvara\n%s--- from the document\n%s" % (k_out, out))
    if (status, list_messages + message) != (k_status, as_export(k_err)):
        faults.append("kelvara ends with %d %r, the document says %d %r"
                      % (k_status, k_err, status, list_messages + message))
    return faults


def as_export(kelvara_err):
    """kelvara's standard error as kelvara-export says it: the platform layer names the program."""
    return "".join("kelvara-export: " + line[len("kelvara: "):]
                   if line.startswith("kelvara: platform file ") else line
                   for line in kelvara_err.splitlines(keepends=True))


def platform_commands(path):
    """The commands run on every platform: each domain, all boards, each owned board queried."""
    commands = ["sb0 sb1 sb2 sb3 sb4 sb5 sb6 sb7 sb8 sb9 sb10 sb11 sb12 sb13 sb14 sb15"]
    commands.append("-p byboard " + commands[0])
    try:
        # The built-in platform is the sample file of the source tree.
        with open(path or SAMPLE_PLATFORM, encoding="utf-8") as f:
            platform = json.load(f)
        records = platform.get("domains") or []
    except (OSError, ValueError, AttributeError):
        records = []
    names, boards = [], set()
    for record in records if isinstance(records, list) else []:
        name = record.get("name") if isinstance(record, dict) else None
        if isinstance(name, str) and re.fullmatch(r"[A-Za-z0-9_.-]+", name) and name not in names:
            names.append(name)
        for n in record.get("boards", []) if isinstance(record, dict) else []:
            if isinstance(n, int) and 0 <= n <= 15:
                boards.add(n)
    commands += ["-d " + n for n in names]
    commands += ["-p byboard -d " + n for n in names]
    commands += ["-p query sb%d" % n for n in sorted(boards)]
    commands += ["-v -p force sb%d" % n for n in sorted(boards)[:1]]
    return commands


def main():
    work = tempfile.mkdtemp(prefix="kelvara-export-matches.")
    failures = runs = 0
    seen_platforms = set()
    try:
        cases_dir = os.path.join(GOLDEN_DIR, "cases")
        for case in sorted(os.listdir(cases_dir)):
            case_dir = os.path.join(cases_dir, case)
            with open(os.path.join(case_dir, "cmd"), encoding="utf-8") as f:
                cmd = f.read().strip()
            platform = case_platform(case_dir)
            m = re.fullmatch(r"((?:KELVARA_PLATFORM=\S+ )?)kelvara((?: [-\w]+)*(?: >&-| >/dev/full)?)", cmd)
            todo = []
            if m:
                todo.append((m.group(1) + "{}" + m.group(2), "case"))
            key = os.path.realpath(os.path.join(case_dir, platform)) if platform else None
            if key not in seen_platforms:
                seen_platforms.add(key)
                todo += [("{} " + args, "platform") for args in platform_commands(key)]
            for template, kind in todo:
                runs += 1
                for fault in compare(template, case_dir, platform, work):
                    failures += 1
                    print("%s (%s: %s): %s" % (case, kind, template.format("kelvara"), fault))
        # The expected documents of kelvara-export's own cases are valid documents too.
        export_cases = os.path.join(GOLDEN_DIR, "export-cases")
        for case in sorted(os.listdir(export_cases)):
            with open(os.path.join(export_cases, case, "stdout"), encoding="utf-8") as f:
                text = f.read()
            if not text.startswith("{"):
                continue  # --help
            try:
                VALIDATOR.validate(json.loads(text))
            except (ValueError, jsonschema.ValidationError) as e:
                failures += 1
                print("export-cases/%s: expected stdout is not a valid document: %s"
                      % (case, str(e).splitlines()[0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d differences in %d runs" % (failures, runs))
        return 1
    print("kelvara-export says what kelvara says: %d runs on %d platforms" % (runs, len(seen_platforms)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
