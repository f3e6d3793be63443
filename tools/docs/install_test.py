#!/usr/bin/env python3
"""What `make install PREFIX=DIR` installs: runs the same `cmake --install BUILD --prefix DIR`
into a temporary DIR and checks the runner, its man page and its completion are there, are the
committed pages, and that the installed flipsim runs and names the project's VERSION.

    install_test.py CMAKE BUILD_DIR MAN_PAGE COMPLETION VERSION
"""
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    cmake, build, man_page, completion, project_version = sys.argv[1:6]
    prefix = tempfile.mkdtemp(prefix="flipsim-install-")
    failures = []
    try:
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            failures.append("cmake --install failed: " + run.stderr.strip())
        installed = {
            "bin/flipsim": None,
            "share/man/man1/flipsim.1": man_page,
            "share/bash-completion/completions/flipsim": completion,
        }
        for relative, source in installed.items():
            path = os.path.join(prefix, relative)
            if not os.path.isfile(path):
                failures.append("not installed: " + relative)
            elif source is not None and not filecmp.cmp(path, source, shallow=False):
                failures.append("%s differs from %s" % (relative, source))
        binary = os.path.join(prefix, "bin/flipsim")
        if os.path.isfile(binary):
            version = subprocess.run([binary, "--version"], capture_output=True, text=True)
            # "flipsim 1.0.0", then the git describe in brackets where the build had one.
            line = re.escape("flipsim " + project_version) + r"( \([0-9a-zA-Z._-]+\))?\n"
            if version.returncode != 0 or not re.fullmatch(line, version.stdout):
                failures.append("the installed flipsim --version said %r (status %d)"
                                % (version.stdout, version.returncode))
    finally:
        shutil.rmtree(prefix)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
