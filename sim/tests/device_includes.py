#!/usr/bin/env python3
"""Checks that the device library includes no POSIX header.

Usage: device_includes.py ROOT SOURCE...   or   device_includes.py ROOT --from LIST

Reads each source and, transitively, every project header it includes (quoted paths relative
to ROOT), and prints one line for every POSIX header found: the file, the line and the
header. Exit status 1 when there is one, 0 otherwise. The device half implements the platform
contract on portable C++; what talks to the host (ptys, file descriptors, terminals, signals)
belongs to the host library.
"""

import os
import re
import sys

# The C++ standard headers are fine; these belong to POSIX or the host system.
POSIX = re.compile(
    r"^(unistd|fcntl|poll|termios|pthread|dirent|signal|pty|spawn|dlfcn|sched|semaphore|"
    r"syslog|pwd|grp|glob|fnmatch|utmp|utime|libgen|netdb|strings|sys/.*|arpa/.*|netinet/.*|"
    r"net/.*|linux/.*|asm/.*)\.h$"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def problems(root, sources):
    found = []
    seen = set()
    pending = [os.path.abspath(s) for s in sources]
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, header = match.groups()
                if kind == "<" and POSIX.match(header):
                    found.append(f"{os.path.relpath(path, root)}:{number}: includes <{header}>")
                elif kind == '"' and os.path.exists(os.path.join(root, header)):
                    pending.append(os.path.abspath(os.path.join(root, header)))
    return sorted(found)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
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
    found = problems(root, sources)
    for line in found:
        print(line)
    if not found:
        print(f"{len(sources)} device sources, no POSIX header")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
