#!/usr/bin/env python3
"""Checks that the man page and the bash completion tell the same story as the
program's own usage text: the same flags with the same defaults, and the same
modes. The usage text is the reference, as it is generated from the flag and
mode tables the program runs on.

Usage: docs_test.py BINARY MAN_PAGE COMPLETION
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

# Macros whose arguments alternate between two fonts and are joined without
# spaces (.BR a b -> "ab").
ALTERNATING = {"BR", "BI", "IB", "IR", "RB", "RI"}


def usage(binary):
    """{flag: default or None} and the mode list, from `BINARY -h`."""
    run = subprocess.run([binary, "-h"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{binary} -h: status {run.returncode}")
    flags = {}
    modes = None
    for name, description in re.findall(r"^  -(\S+) string\n    \t(.*)$", run.stderr, re.M):
        default = re.search(r' \(default "(.*)"\)$', description)
        flags[name] = default.group(1) if default else None
        if name == "mode":
            listed = re.search(r":\s*(.*?)(?: \(default|$)", description)
            modes = [m.strip() for m in listed.group(1).split("|")]
    if not flags or not modes:
        sys.exit(f"cannot read the usage text:\n{run.stderr}")
    return flags, modes


def roff_text(line):
    """The text a roff source line shows, fonts and macros dropped."""
    if line.startswith(".\\\""):
        return ""
    if line.startswith("."):
        macro, _, rest = line[1:].partition(" ")
        args = shlex.split(rest.replace("\\", "\\\\"), posix=True) if rest else []
        line = ("" if macro in ALTERNATING else " ").join(args)
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace("\\-", "-").replace("\\%", "").replace("\\c", "").replace("\\e", "\\")


def sections(page):
    """{section name: [source lines]}."""
    found = {}
    current = None
    for line in page.splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def tagged_entries(lines):
    """[(tag source line, body text)] for each .TP entry; the entry's text ends
    at the next .TP or at a paragraph macro."""
    entries = []
    i = 0
    while i < len(lines):
        if lines[i] == ".TP" and i + 1 < len(lines):
            tag = lines[i + 1]
            body = []
            i += 2
            while i < len(lines) and lines[i] not in (".TP", ".PP", ".P", ".LP"):
                body.append(roff_text(lines[i]))
                i += 1
            entries.append((tag, " ".join(body)))
        else:
            i += 1
    return entries


def man_page(path):
    """{flag: default or None} from OPTIONS, and the modes from MODES."""
    with open(path, encoding="utf-8") as f:
        parts = sections(f.read())
    flags = {}
    for tag, body in tagged_entries(parts.get("OPTIONS", [])):
        names = re.findall(r"\\-(\w+)", tag)
        # -h and -help print the usage text; they are not among its flags.
        if names in (["h", "help"], ["h"], ["help"]):
            continue
        if len(names) != 1:
            sys.exit(f"{path}: cannot read the OPTIONS entry {tag!r}")
        default = re.search(r"Default: (\S+?)\.(?:\s|$)", body)
        flags[names[0]] = default.group(1) if default else None
    modes = [roff_text(tag).strip() for tag, _ in tagged_entries(parts.get("MODES", []))]
    return flags, modes


def completions(script, words, cwd):
    """What the completion offers for the command line `words`, the last word
    being the one under the cursor."""
    program = (
        f"source {shlex.quote(script)}\n"
        f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
        f"COMP_CWORD={len(words) - 1}\n"
        "_linefunnel\n"
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    run = subprocess.run(["bash", "-c", program], capture_output=True, text=True, cwd=cwd)
    if run.returncode != 0:
        sys.exit(f"completion {words}: status {run.returncode}: {run.stderr}")
    return sorted(line for line in run.stdout.splitlines() if line)


def main():
    binary, page, script = (os.path.abspath(arg) for arg in sys.argv[1:4])
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    want_flags, want_modes = usage(binary)
    man_flags, man_modes = man_page(page)
    expect("man page OPTIONS (flag: default)", man_flags, want_flags)
    expect("man page MODES", man_modes, want_modes)

    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, "logs"))
        os.mkdir(os.path.join(scratch, "long name"))
        open(os.path.join(scratch, "logs.txt"), "w").close()
        cases = [
            (["linefunnel", "-"], sorted("-" + f for f in want_flags)),
            (["linefunnel", "--"], sorted("--" + f for f in want_flags)),
            (["linefunnel", "-mode", ""], sorted(want_modes)),
            (["linefunnel", "--mode", "=", ""], sorted(want_modes)),
            (["linefunnel", "-mode", "w"], sorted(m for m in want_modes if m.startswith("w"))),
            # Directories only, names with spaces kept whole.
            (["linefunnel", "-dir", ""], ["logs", "long name"]),
            (["linefunnel", "-dir", "=", "lo"], ["logs", "long name"]),
            (["linefunnel", "-keyword", ""], []),
        ]
        for words, want in cases:
            expect(f"completion of {words}", completions(script, words, scratch), want)

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
