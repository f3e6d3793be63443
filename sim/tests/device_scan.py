"""What the device library's source checks share: walking its sources and, transitively, every
project header they include (quoted paths relative to ROOT), and the command line

    CHECK.py ROOT SOURCE...   or   CHECK.py ROOT --from LIST

with one line printed per problem found and exit status 1 when there is one, 0 otherwise."""

import os
import re
import sys

QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def scan(root, sources, check_line):
    """Calls check_line(relative_path, number, line) for every line of the sources and the
    project headers they include, each file once; returns the problems it gave, sorted."""
    found = []
    seen = set()
    pending = [os.path.abspath(s) for s in sources]
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        relative = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                match = QUOTED_INCLUDE.match(line)
                if match and os.path.exists(os.path.join(root, match.group(1))):
                    pending.append(os.path.abspath(os.path.join(root, match.group(1))))
                    continue
                problem = check_line(relative, number, line)
                if problem:
                    found.append(problem)
    return sorted(found)


def main(argv, usage, check_line, clean):
    """The command line above; clean is printed after the number of sources when nothing was
    found."""
    if len(argv) < 3:
        print(usage, file=sys.stderr)
        return 2
    root = argv[1]
    sources = argv[2:]
    if sources[0] == "--from":
        with open(sources[1], encoding="utf-8") as handle:
            listed = [line.strip() for line in handle if line.strip()]
        # Sources are listed as the build names them: relative to their folder or absolute.
        sources = [s if os.path.isabs(s) else os.path.join(root, "sim", s) for s in listed]
    if not sources:
        print("no device sources to check", file=sys.stderr)
        return 2
    found = scan(root, sources, check_line)
    for line in found:
        print(line)
    if not found:
        print(f"{len(sources)} device sources, {clean}")
    return 1 if found else 0
