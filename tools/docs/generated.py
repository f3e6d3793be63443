#!/usr/bin/env python3
"""Writes or checks the pages flipsim generates from its own tables.

    generated.py --flipsim BIN --write FORMAT=PATH...         (make docs)
    generated.py --flipsim BIN --check [--lint-man] FORMAT=PATH...

FORMAT is what `flipsim --help-reference FORMAT` prints (markdown, man, bash). --check fails
when a committed page differs from what this flipsim prints, showing the difference and the
command that regenerates it; --lint-man also renders the man page with groff and man and fails
on any warning or on a term of the reference (an option, a command, a form) that the rendered
page does not show character for character. --write replaces a page only when its text
changed, through a temporary file beside it, so a failed run leaves the old page whole.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

REGENERATE = "make docs"


def generate(flipsim, fmt):
    run = subprocess.run([flipsim, "--help-reference", fmt], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("generated.py: flipsim --help-reference %s failed (status %d): %s"
                 % (fmt, run.returncode, run.stderr.strip()))
    return run.stdout


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, text):
    if read(path) == text:
        return False
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".generated-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return True


def rendered_terms(flipsim, rendered):
    """The reference's terms ("- `uart "<bytes>"`: ...") that the rendered man page lacks."""
    markdown = generate(flipsim, "markdown")
    terms = re.findall(r"^- `([^`]+)`:", markdown, re.M)
    # Bold may come as overstrikes (c BS c), and a hyphen as U+2010 or U+2212 in some locales.
    text = re.sub(".\b", "", rendered).replace("\u2010", "-").replace("\u2212", "-")
    missing = [term for term in terms if term not in text]
    return (["rendered without the term %r" % term for term in missing]
            + ([] if terms else ["no terms found in the reference"]))


def lint_man(path, flipsim):
    """Every warning groff or man gives, one a line, and every term of the reference the page
    does not show as it is; empty when the page renders cleanly."""
    problems = []
    groff = subprocess.run(["groff", "-man", "-ww", "-z", path], capture_output=True, text=True)
    problems += [l for l in groff.stderr.splitlines() if l.strip()]
    env = {k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}
    env["MANWIDTH"] = "80"
    man = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                         env=env)
    # Wide enough that no term wraps, so each can be looked for whole.
    wide = subprocess.run(["man", "-l", path], capture_output=True, text=True,
                          env=dict(env, MANWIDTH="250"))
    problems += rendered_terms(flipsim, wide.stdout)
    if man.returncode != 0:
        problems.append("man -l exited with status %d" % man.returncode)
    problems += [l for l in man.stderr.splitlines() if l.strip()]
    if "flipsim" not in man.stdout:
        problems.append("man -l rendered nothing")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flipsim", required=True)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    parser.add_argument("--lint-man", action="store_true")
    parser.add_argument("pages", nargs="+", metavar="FORMAT=PATH")
    args = parser.parse_args()

    failed = False
    for page in args.pages:
        fmt, _, path = page.partition("=")
        if not path:
            sys.exit("generated.py: '%s' is not FORMAT=PATH" % page)
        text = generate(args.flipsim, fmt)
        if args.write:
            if write(path, text):
                print("wrote " + path)
            continue
        committed = read(path)
        if committed != text:
            failed = True
            print("%s differs from what `flipsim --help-reference %s` prints; regenerate it "
                  "with: %s" % (path, fmt, REGENERATE))
            diff = difflib.unified_diff((committed or "").splitlines(), text.splitlines(),
                                        "committed", "generated", lineterm="")
            print("\n".join(list(diff)[:60]))
        if args.lint_man and committed is not None:
            for problem in lint_man(path, args.flipsim):
                failed = True
                print("%s: %s" % (path, problem))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
