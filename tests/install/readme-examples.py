#!/usr/bin/env python3
"""Checks that the examples of the README show what their commands really print.

    readme-examples.py README PROGRAM...
    readme-examples.py --as-shown README ROOT
    readme-examples.py --page PAGE PROGRAM...

An example is a fenced block whose first line begins with "$ ": every "$ " line is a command (a
"> " line after it continues it, as a shell shows a here-document), and the lines up to the next
command are what it prints, standard output and standard error together. Other blocks are left
alone. All examples run in order, in one bash, in an empty temporary folder, so that a later one
can use the files and settings of an earlier one; each command gets /dev/null as its input.

The PROGRAMs (the built kelvara, kelvara-export and rhm-agent) are put on the PATH by their names, wherever the
build keeps them, in place of the README's own PATH set-up; the locale is C and no KELVARA_
variable is set. Trailing blanks are not compared, nor blank lines at the end of an output (the
tables end with one, which a block leaves out).

With --as-shown, nothing is put on the PATH but what the README's own set-up line (the
"export PATH=" line of its section "Put the programs on the PATH") puts there, run in ROOT, the
folder of a clone in which scripts/demo.sh has built: what a newcomer gets who follows the README.

With --page, the examples are those of a manual page in mdoc: a literal display (.Bd -literal
to .Ed) whose first line begins with "$ " is one, read as mdoc writes it (\e for a backslash, \&
before a leading period).

With KELVARA_UPDATE_README_EXAMPLES=1 the outputs in README are rewritten from the actual ones
instead, so that a deliberate change of output is one diff to review.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(```|~~~)")
PAGE_OPEN = re.compile(r"^\.Bd -literal")
PAGE_CLOSE = re.compile(r"^\.Ed")


def from_mdoc(line):
    """A line of a literal display as it reads."""
    if line.startswith("\\&"):
        line = line[2:]
    return line.replace("\\e", "\\")


def to_mdoc(line):
    """A line as a literal display writes it."""
    line = line.replace("\\", "\\e")
    return "\\&" + line if line[:1] in (".", "'") else line


def examples(lines, opening=FENCE, closing=FENCE):
    """Yields (command, first output line index, end index) for every command of every example."""
    i = 0
    while i < len(lines):
        if not opening.match(lines[i]):
            i += 1
            continue
        start = i + 1
        end = start
        while end < len(lines) and not closing.match(lines[end]):
            end += 1
        if start < end and lines[start].startswith("$ "):
            j = start
            while j < end:
                command = lines[j][2:]
                j += 1
                while j < end and lines[j].startswith("> "):
                    command += "\n" + lines[j][2:]
                    j += 1
                output = j
                while j < end and not lines[j].startswith("$ "):
                    j += 1
                yield command, output, j
        i = end + 1


def trimmed(lines):
    """The lines without trailing blanks, and without the blank lines at their end."""
    lines = [line.rstrip() for line in lines]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


def readme_path(lines, root):
    """The PATH that the README's set-up line gives, run in root."""
    section = [i for i, line in enumerate(lines) if line == "## Put the programs on the PATH"]
    if not section:
        raise SystemExit("the README has no section \"Put the programs on the PATH\"")
    setup = [line for line in lines[section[0]:] if line.startswith("export PATH=")][:1]
    if not setup:
        raise SystemExit("the README's section \"Put the programs on the PATH\" sets no PATH")
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", setup[0] + '\nprintf %s "$PATH"'],
                          cwd=root, env={"PATH": SYSTEM_PATH}, stdout=subprocess.PIPE,
                          check=True, universal_newlines=True)
    return done.stdout


def run_all(commands, programs, work, path=None):
    """Runs the commands in one bash in work; returns the output of each as a list of lines.
    The programs are put on the PATH by their names, or path is the PATH."""
    bin_dir = os.path.join(work, ".bin")
    os.mkdir(bin_dir)
    for program in programs:
        os.symlink(os.path.abspath(program), os.path.join(bin_dir, os.path.basename(program)))
    if path is None:
        path = bin_dir + ":" + SYSTEM_PATH
    for n, command in enumerate(commands):
        with open(os.path.join(bin_dir, "command.%d" % n), "w") as f:
            f.write(command + "\n")
    driver = (
        'for ((n = 0; n < %d; n++)); do\n'
        '    eval "$(<"$KELVARA_README_BIN/command.$n")" >"$KELVARA_README_BIN/output.$n" 2>&1 </dev/null\n'
        'done\n'
        'kill $(jobs -p) 2>/dev/null\n'
        'wait\n' % len(commands))
    env = {"PATH": path, "HOME": work, "LC_ALL": "C",
           "KELVARA_README_BIN": bin_dir}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    subprocess.run(["bash", "--norc", "--noprofile", "-c", driver], cwd=work, env=env,
                   stdin=subprocess.DEVNULL, timeout=120, check=False)
    outputs = []
    for n in range(len(commands)):
        with open(os.path.join(bin_dir, "output.%d" % n), encoding="utf-8",
                  errors="replace") as f:
            outputs.append(f.read().splitlines())
    return outputs


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path = None
    page = sys.argv[1] == "--page"
    if page:
        del sys.argv[1]
    if sys.argv[1] == "--as-shown":
        if len(sys.argv) != 4:
            print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
            return 2
        readme, programs = sys.argv[2], []
    else:
        readme, programs = sys.argv[1], sys.argv[2:]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if sys.argv[1] == "--as-shown":
        path = readme_path(lines, sys.argv[3])
    written = lines
    if page:
        lines = [from_mdoc(line) for line in lines]
        found = list(examples(lines, PAGE_OPEN, PAGE_CLOSE))
    else:
        found = list(examples(lines))
    if not found:
        print("%s: no example found" % readme)
        return 1
    work = tempfile.mkdtemp(prefix="kelvara-readme.")
    try:
        outputs = run_all([command for command, _, _ in found], programs, work, path)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    update = "KELVARA_UPDATE_MAN_EXAMPLES" if page else "KELVARA_UPDATE_README_EXAMPLES"
    if os.environ.get(update) == "1":
        for (command, start, end), actual in reversed(list(zip(found, outputs))):
            shown = actual[:len(trimmed(actual))]
            written[start:end] = [to_mdoc(line) for line in shown] if page else shown
        with open(readme, "w", encoding="utf-8") as f:
            f.write("\n".join(written))
        print("%s: the output of %d commands rewritten" % (readme, len(found)))
        return 0

    failed = 0
    for (command, start, end), actual in zip(found, outputs):
        if trimmed(lines[start:end]) != trimmed(actual):
            failed += 1
            print("%s:%d: $ %s" % (readme, start, command.replace("\n", "\n> ")))
            print("  %s shows:" % os.path.basename(readme))
            print("".join("    | %s\n" % line for line in lines[start:end]), end="")
            print("  the command prints:")
            print("".join("    | %s\n" % line for line in actual), end="")
    if failed:
        print("%d of %d commands print something else than %s shows; rewrite the outputs with "
              "%s=1 after reviewing" % (failed, len(found), readme, update))
        return 1
    print("%s: %d commands print what the README shows" % (readme, len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
