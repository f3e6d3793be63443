#!/usr/bin/env python3
"""Checks that the device library includes no POSIX header.

Usage: device_includes.py ROOT SOURCE...   or   device_includes.py ROOT --from LIST

Reads each source and, transitively, every project header it includes (quoted paths relative
to ROOT), and prints one line for every POSIX header found: the file, the line and the
header. Exit status 1 when there is one, 0 otherwise. The device half implements the platform
contract on portable C++; what talks to the host (ptys, file descriptors, terminals, signals)
belongs to the host library.
"""

import re
import sys

import device_scan

# The C++ standard headers are fine; these belong to POSIX or the host system.
POSIX = re.compile(
    r"^(unistd|fcntl|poll|termios|pthread|dirent|signal|pty|spawn|dlfcn|sched|semaphore|"
    r"syslog|pwd|grp|glob|fnmatch|utmp|utime|libgen|netdb|strings|sys/.*|arpa/.*|netinet/.*|"
    r"net/.*|linux/.*|asm/.*)\.h$"
)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")


def posix_header(relative, number, line):
    match = SYSTEM_INCLUDE.match(line)
    if match and POSIX.match(match.group(1)):
        return f"{relative}:{number}: includes <{match.group(1)}>"
    return None


if __name__ == "__main__":
    sys.exit(device_scan.main(sys.argv, __doc__.strip().splitlines()[2], posix_header,
                              "no POSIX header"))
