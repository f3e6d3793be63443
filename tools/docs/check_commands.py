#!/usr/bin/env python3
"""Checks that the flipsim command lines the pages show use only options flipsim has.

    check_commands.py FLIPSIM TOP_DIR

Reads README.md and every docs/**/*.md under TOP_DIR (the generated reference aside), takes each
code block and code span, and in each command line that runs flipsim (`flipsim ...`,
`build/host/flipsim ...`, `make run ... ARGS="..."`) looks at every option: it must be one
`flipsim --help` lists for that kind of command line (an app's run, `flipsim run`, or
`flipsim test` and `compare`). Values of options that take one, and quoted scripts, are not
options. Prints each unknown option with its page and line, and fails if there is one.
"""
import glob
import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.S | re.M)
SPAN = re.compile(r"`([^`\n]+)`")
FLIPSIM = re.compile(r"(?:^|[\s/])flipsim\s+(.*)")
MAKE_RUN = re.compile(r"\bmake run\b.*?\bARGS=(\"(?:[^\"\\]|\\.)*\"|'[^']*')")
SEPARATORS = {"|", "||", "&", "&&", ";", ">", ">>", "<", "2>", "(", ")"}


def options_of(flipsim):
    """(app run options, scenario run options): option name -> takes a value."""
    text = subprocess.run([flipsim, "--help"], capture_output=True, text=True,
                          check=True).stdout
    # --help-reference is hidden from --help, which it describes.
    run = {"--help": False, "--version": False, "--help-reference": True}
    runs = {"--help": False}
    section = None
    for line in text.splitlines():
        if line == "options:":
            section = run
        elif line.startswith("scenarios"):
            section = runs
        elif not line.strip():
            section = None if section is run else section
        elif section is not None:
            head = re.split(r"\s{2,}", line.strip())[0]
            if head.startswith("-"):
                words = head.split(" ", 1)
                section[words[0]] = len(words) > 1
    return run, runs


def command_lines(text):
    """(line number, command line) for each line of code in a page."""
    for block in FENCE.finditer(text):
        first = text.count("\n", 0, block.start(1)) + 1
        joined, start = "", None
        for offset, line in enumerate(block.group(1).splitlines()):
            start = first + offset if start is None else start
            if line.endswith("\\"):
                joined += line[:-1] + " "
                continue
            yield start, joined + line
            joined, start = "", None
    prose = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for number, line in enumerate(prose.splitlines(), 1):
        for span in SPAN.finditer(line):
            yield number, span.group(1)


def flipsim_arguments(line):
    """The argument lists of flipsim that a command line runs."""
    found = []
    for match in MAKE_RUN.finditer(line):
        try:
            value = shlex.split(match.group(1))[0]
        except ValueError:
            continue
        words = shlex_words(value)
        if words is not None:
            found.append(["APP"] + words)
    match = FLIPSIM.search(line)
    if match and "make run" not in line:
        found.append(shlex_words(match.group(1)))
    return [words for words in found if words]


def shlex_words(text):
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    try:
        words = list(lexer)
    except ValueError:
        return None  # a span that shows part of a quoted script
    for at, word in enumerate(words):
        if word in SEPARATORS:
            return words[:at]
    return words


def unknown_options(words, run, runs):
    if not words:
        return []
    kind = runs if words[0] in ("test", "compare") else run
    unknown, skip = [], False
    for word in words[1:] if not words[0].startswith("-") else words:
        if skip:
            skip = False
            continue
        if not word.startswith("-") or word == "-" or re.fullmatch(r"-[\d.,]+", word):
            continue
        if word not in kind:
            unknown.append(word)
        else:
            skip = kind[word]
    return unknown


def main():
    flipsim, top = sys.argv[1], sys.argv[2]
    run, runs = options_of(flipsim)
    pages = [os.path.join(top, "README.md")] + sorted(
        glob.glob(os.path.join(top, "docs", "**", "*.md"), recursive=True))
    generated = os.path.join(top, "docs", "reference", "cli.md")
    problems, checked = [], 0
    for page in pages:
        if os.path.abspath(page) == os.path.abspath(generated):
            continue
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for number, line in command_lines(text):
            for words in flipsim_arguments(line):
                checked += 1
                for option in unknown_options(words, run, runs):
                    problems.append("%s:%d: flipsim has no option %s (in: %s)"
                                    % (os.path.relpath(page, top), number, option, line.strip()))
    for problem in problems:
        print(problem)
    if checked == 0:
        print("no flipsim command lines found in the pages")
        return 1
    print("%d flipsim command lines checked" % checked)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
