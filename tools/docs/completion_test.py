#!/usr/bin/env python3
"""Drives the bash completion (docs/completion/flipsim.bash) in bash, as the shell would.

    completion_test.py FLIPSIM COMPLETION

Each case sets COMP_WORDS and COMP_CWORD, calls _flipsim in a folder holding a few kinds of
files, and compares COMPREPLY with what it should offer. A last check completes `--` and
compares the offer with the options `flipsim --help` lists, so an option the completion lacks
fails here too.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

DRIVER = r'''
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_flipsim
printf '%s\n' "${COMPREPLY[@]}"
'''

FILES = ["a.scenario", "b.txt", "pkg.fap", "sub/"]

# (words after flipsim, the last being completed; what must be offered, exactly)
CASES = [
    (["--pw"], ["--pwm"]),
    (["--ver"], ["--version"]),
    (["vel"], ["vellano"]),
    ([""], ["compare", "corvash", "pkg.fap", "run", "sub", "test", "vellano"]),
    (["vellano", "--render", ""], ["colour", "mono"]),
    (["vellano", "--storage-fail", "w"], ["write-after="]),
    (["vellano", "--script", ""], ["a.scenario", "b.txt", "pkg.fap", "sub"]),
    (["vellano", "--storage", ""], ["sub"]),
    (["vellano", "--timeout", ""], []),
    (["run", ""], ["a.scenario", "sub"]),
    (["run", "a.scenario", "--tim"], ["--timeout"]),
    (["test", "--ju"], ["--junit"]),
    (["test", "--dist", ""], ["sub"]),
    (["compare", ""], ["a.scenario", "sub"]),
]


def complete(flipsim, script, folder, words):
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", script,
                          flipsim] + words, cwd=folder, capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("bash failed (%d): %s" % (run.returncode, run.stderr))
    return sorted(line for line in run.stdout.splitlines() if line)


def main():
    flipsim, script = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder = tempfile.mkdtemp(prefix="flipsim-completion-")
    failures = []
    try:
        for name in FILES:
            path = os.path.join(folder, name)
            if name.endswith("/"):
                os.mkdir(path)
            else:
                open(path, "w").close()
        for words, want in CASES:
            got = complete(flipsim, script, folder, words)
            if got != sorted(want):
                failures.append("flipsim %s<TAB>: offered %s, expected %s"
                                % (" ".join(words), got, sorted(want)))
        help_text = subprocess.run([flipsim, "--help"], capture_output=True, text=True).stdout
        section = help_text.split("\noptions:\n", 1)[1].split("\n\n", 1)[0]
        listed = sorted(set(re.findall(r"^  (-[-\w]+)", section, re.M)))
        offered = set(complete(flipsim, script, folder, ["vellano", "-"]))
        missing = [option for option in listed if option not in offered]
        if not listed or missing:
            failures.append("options --help lists that the completion does not offer: %s"
                            % (missing or "none listed"))
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
