#!/usr/bin/env python3
"""Lists the tests that CTest skipped, with the reason each gave, from its JUnit reports.

    skipped-tests.py LABEL=REPORT.xml...

Prints one line "LABEL TEST: REASON" per skipped test, nothing when none was skipped. The
reason is the test's own line that says it skipped (the test scripts print "skipped: REASON",
GoogleTest the message of GTEST_SKIP), else its last line of output.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if "skipped: " in line:
            return line.split("skipped: ", 1)[1]
    for i, line in enumerate(lines):
        # GoogleTest prints the file and line, "Skipped", then the message.
        if line == "Skipped" and i + 1 < len(lines):
            return lines[i + 1]
    return lines[-1] if lines else "(no output)"


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    for argument in sys.argv[1:]:
        label, _, report = argument.partition("=")
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            if case.get("status") == "notrun" or case.find("skipped") is not None:
                output = case.findtext("system-out") or ""
                print("%s %s: %s" % (label, case.get("name"), reason(output)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
