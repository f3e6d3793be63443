#!/usr/bin/env python3
"""Checks that the pages' set-up text agrees with the installer and the Makefile.

    check_setup.py TOP_DIR

README.md's table of the installer's groups (a row `| NAME | PACKAGES | ... |` per group) must
list each group of `tools/install-deps.sh` with exactly the packages `--list NAME` prints, and
no other group. Every `make TARGET` a code block or code span shows in README.md or
docs/**/*.md must be a target the Makefile has. Prints each disagreement with its page and line,
and fails if there is one.
"""
import glob
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_commands import command_lines  # noqa: E402

ROW = re.compile(r"^\|\s*([a-z]+)\s*\|\s*([^|]*)\|")
GROUPS = re.compile(r"^# Groups: (.*?)\.$", re.M | re.S)
RULE = re.compile(r"^([A-Za-z0-9_.%/ -]+?)\s*:(?![=:])", re.M)
MAKE = re.compile(r"(?:^|[\s;&|(])make\s+(.*)")


def installer_groups(top):
    installer = os.path.join(top, "tools", "install-deps.sh")
    with open(installer, encoding="utf-8") as f:
        header = GROUPS.search(f.read())
    names = re.findall(r"(?:^|,\s*|\s)([a-z]+) \(", " " + header.group(1).replace("\n#", " "))
    groups = {}
    for name in names:
        listed = subprocess.run(["bash", installer, "--list", name], capture_output=True,
                                text=True, check=True).stdout.split()
        groups[name] = listed
    return groups


def readme_groups(text):
    """(line, group, packages) for each row of the installer's table in the README."""
    rows = []
    for number, line in enumerate(text.splitlines(), 1):
        match = ROW.match(line)
        if match and match.group(1) not in ("group",):
            words = [w for w in match.group(2).split() if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", w)]
            rows.append((number, match.group(1), words))
    return rows


def make_targets(top):
    with open(os.path.join(top, "Makefile"), encoding="utf-8") as f:
        text = f.read()
    targets = set()
    for rule in RULE.finditer(text):
        targets.update(rule.group(1).split())
    return targets


def make_goals(line):
    """The goals of each `make ...` a command line runs (variables and options aside)."""
    goals = []
    for match in MAKE.finditer(line):
        try:
            words = shlex.split(match.group(1), comments=True)
        except ValueError:
            continue
        for word in words:
            if word in ("|", "||", "&&", ";", ">", "2>&1") or word.startswith("#"):
                break
            if word.startswith("-") or "=" in word:
                continue
            goals.append(word)
    return goals


def main():
    top = sys.argv[1]
    problems = []
    readme = os.path.join(top, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    groups = installer_groups(top)
    shown = {}
    for number, group, packages in readme_groups(text):
        if group not in groups:
            problems.append("README.md:%d: the installer has no group %s" % (number, group))
            continue
        shown[group] = packages
        missing = [p for p in groups[group] if p not in packages]
        extra = [p for p in packages if p not in groups[group]]
        if missing:
            problems.append("README.md:%d: group %s lacks %s, which install-deps.sh installs"
                            % (number, group, " ".join(missing)))
        if extra:
            problems.append("README.md:%d: group %s lists %s, which install-deps.sh does not "
                            "install" % (number, group, " ".join(extra)))
    for group in groups:
        if group not in shown:
            problems.append("README.md: the table of the installer's groups has no row %s"
                            % group)

    targets = make_targets(top)
    pages = [readme] + sorted(glob.glob(os.path.join(top, "docs", "**", "*.md"), recursive=True))
    checked = 0
    for page in pages:
        with open(page, encoding="utf-8") as f:
            for number, line in command_lines(f.read()):
                for goal in make_goals(line):
                    checked += 1
                    if goal not in targets:
                        problems.append("%s:%d: the Makefile has no target %s (in: %s)"
                                        % (os.path.relpath(page, top), number, goal,
                                           line.strip()))
    for problem in problems:
        print(problem)
    if not shown or checked == 0:
        print("no installer table or no make command found in the pages")
        return 1
    print("%d groups and %d make goals checked" % (len(shown), checked))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
