#!/usr/bin/env python3
"""Checks that the device library has no wall clock.

Usage: device_clock.py ROOT SOURCE...   or   device_clock.py ROOT --from LIST

Reads each source and, transitively, every project header it includes (quoted paths relative
to ROOT), and prints one line for every read of host time or sleep found: the file, the line
and what it calls. Exit status 1 when there is one, 0 otherwise. The simulated device runs on
its own clock: only the core's scheduler (sim/core/scheduler.*) holds that clock to the host's,
and everything else asks it for the time and waits on it.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
HOST_TIME = re.compile(
    # The scheduler's own sleep_until (sched::sleep_until) waits on the device's clock.
    r"\b(steady_clock|system_clock|high_resolution_clock|sleep_for|(?<!sched::)sleep_until|"
    r"clock_gettime|gettimeofday|nanosleep|usleep|timespec_get)\b"
    r"|\bstd::time\s*\(|\bstd::clock\s*\("
    # A host condition variable's timed wait reads host time too (the scheduler's own
    # wait_until is a free function, not a member).
    r"|\.(wait_for|wait_until)\s*\("
)
# The clock itself.
EXEMPT = {os.path.join("sim", "core", "scheduler.cpp"), os.path.join("sim", "core", "scheduler.h")}


def problems(root, sources):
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
                match = INCLUDE.match(line)
                if match and os.path.exists(os.path.join(root, match.group(1))):
                    pending.append(os.path.abspath(os.path.join(root, match.group(1))))
                    continue
                code = line.split("//", 1)[0]
                hit = HOST_TIME.search(code)
                if hit and relative not in EXEMPT:
                    found.append(f"{relative}:{number}: reads host time or sleeps "
                                 f"({hit.group(0).strip('.( ')})")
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
        print(f"{len(sources)} device sources, no host clock outside the scheduler")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
