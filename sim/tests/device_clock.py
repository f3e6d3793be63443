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

import device_scan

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


def host_time(relative, number, line):
    hit = HOST_TIME.search(line.split("//", 1)[0])
    if hit and relative not in EXEMPT:
        return f"{relative}:{number}: reads host time or sleeps ({hit.group(0).strip('.( ')})"
    return None


if __name__ == "__main__":
    sys.exit(device_scan.main(sys.argv, __doc__.strip().splitlines()[2], host_time,
                              "no host clock outside the scheduler"))
