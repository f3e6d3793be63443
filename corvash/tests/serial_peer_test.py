#!/usr/bin/env python3
"""Corvash with a real serial program on the other end: pyserial opens the pseudo-terminal
through --uart-link at 115200 baud, types two lines, reads the echo back, and the headless run
then shows the text on the screen, holds it in the capture file and ends with a clean audit.

Usage: serial_peer_test.py <path to flipsim>
With FLIPSIM_FAP_DIR set, the run takes Corvash's device package from that folder (--fap).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import serial


def main():
    work = tempfile.mkdtemp(prefix="corvash-peer-")
    try:
        check(sys.argv[1], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(flipsim, work):
    link = os.path.join(work, "ttyFLIPPER")
    package = os.environ.get("FLIPSIM_FAP_DIR")
    fap = ["--fap", os.path.join(package, "corvash.fap")] if package else []
    run = subprocess.Popen(
        [flipsim, "corvash", *fap, "--headless", "--uart-link", link, "-e",
         "wait 1500; frame; key back"],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 5
        while not os.path.islink(link):
            if time.monotonic() > deadline:
                raise AssertionError("no link to the UART appeared")
            time.sleep(0.01)
        time.sleep(0.1)  # the app takes the UART right after its first frame
        typed = b"Hello\r\nWorld\x1b[1m!"
        with serial.Serial(link, 115200, timeout=2) as port:
            port.reset_input_buffer()
            started = time.monotonic()
            port.write(typed)
            got = b""
            while not got.endswith(typed) and time.monotonic() - started < 3:
                got += port.read(max(1, port.in_waiting))
            elapsed = time.monotonic() - started
        assert got.endswith(typed), "echo was %r" % got
        # The line took the bytes one byte time (10 bit times) apart: the last one cannot have
        # come back sooner than that after the first was sent.
        assert elapsed >= (len(typed) - 1) * 10 / 115200, "echo after %.6f s" % elapsed
        out, err = run.communicate(timeout=10)
    finally:
        if run.poll() is None:
            run.kill()
    out = out.decode()
    assert run.returncode == 0, "flipsim exited %d: %s %s" % (run.returncode, out, err.decode())
    assert 'draw_str 0 7 "Hello"' in out, out
    assert 'draw_str 0 14 "World!"' in out, out
    assert out.endswith("audit: clean\n"), out
    with open(os.path.join(work, "sdcard/apps_data/corvash/corvash_data.csv"), "rb") as f:
        assert f.read() == b"Hello\r\nWorld!"
    assert not os.path.lexists(link), "the link outlived the run"
    print("serial peer: ok")


if __name__ == "__main__":
    main()
