#!/usr/bin/env python3
"""Checks that the kelvara-export examples of the manual page and the README are real output.

    export-examples.py BIN_DIR SOURCE_DIR FILE...

An example is a literal display whose first line is "$ " and a command line that runs
kelvara-export: in a manual page (mdoc) a .Bd -literal ... .Ed display, in a Markdown file a
```console fence. The rest of the display is what the command line prints on standard output.
Each runs in SOURCE_DIR under bash, with BIN_DIR first on PATH, on the built-in platform unless the
command line names another, in the C locale. Every FILE must hold at least one example.
"""
import os
import re
import subprocess
import sys


def mdoc_text(line):
    """A line of an mdoc display as it prints: \\e is a backslash, \\& at the start is nothing."""
    if line.startswith("\\&"):
        line = line[2:]
    return line.replace("\\e", "\\")


def examples(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    markdown = path.endswith(".md")
    found, block = [], None
    for line in lines:
        if block is None:
            if (markdown and line == "```console") or (not markdown and line.startswith(".Bd -literal")):
                block = []
            continue
        if (markdown and line == "```") or (not markdown and line == ".Ed"):
            if block and block[0].startswith("$ ") and "kelvara-export" in block[0]:
                found.append(block)
            block = None
            continue
        block.append(line if markdown else mdoc_text(line))
    return found


def commands(block):
    """Splits a display into (command line, expected output) pairs at its "$ " lines."""
    pairs = []
    for line in block:
        if line.startswith("$ "):
            pairs.append([line[2:], []])
        else:
            pairs[-1][1].append(line)
    return [(cmd, "".join(l + "\n" for l in out)) for cmd, out in pairs]


def main():
    bin_dir, source_dir = map(os.path.abspath, sys.argv[1:3])
    env = {k: v for k, v in os.environ.items()
           if k not in ("KELVARA_PLATFORM", "KELVARA_REQUEST_LOG", "LANGUAGE", "LANG")
           and not k.startswith("LC_")}
    env.update(LC_ALL="C", PATH=bin_dir + ":" + env.get("PATH", ""))
    failed = 0
    for path in sys.argv[3:]:
        found = examples(path)
        if not found:
            print("%s: no kelvara-export example" % path)
            failed = 1
        for block in found:
            for cmd, expected in commands(block):
                proc = subprocess.run(["bash", "-c", cmd], cwd=source_dir, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True)
                actual = re.sub(r"[ \t]+$", "", proc.stdout, flags=re.M)
                if actual != expected:
                    failed = 1
                    print("%s: $ %s\n--- shown\n%s--- printed\n%s%s"
                          % (path, cmd, expected, actual, proc.stderr))
    if not failed:
        print("the kelvara-export examples are real output")
    return failed


if __name__ == "__main__":
    sys.exit(main())
