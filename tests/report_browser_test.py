#!/usr/bin/env python3
"""The HTML report as a browser sees it: `flipsim test --both --report` on a failing Vellano
scenario (a golden that does not match) and a Corvash one fed hostile bytes, then Debian's
chromium, headless, loads the page and dumps its DOM. The test finds every section and part by
its id, checks that the hostile bytes are text and no script element exists, and compares the
frames embedded in the page with the PNG files the scenarios themselves wrote and read.

    report_browser_test.py FLIPSIM DIST SCENARIOS    (SCENARIOS: vellano/scenarios)
"""
import base64
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def png_rgb(data):
    """The colours of the screen's 128 x 64 pixels in a PNG written at any whole scale."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks, palette, idat = 8, {}, None, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            chunks["ihdr"] = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = chunks["ihdr"]
    assert interlace == 0, "interlaced PNG"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bits = depth * channels
    stride = (width * bits + 7) // 8
    step = max(1, bits // 8)
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line

    def rgb(x, y):
        line = rows[y]
        if depth < 8:
            bit = x * depth
            value = (line[bit // 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1)
        else:
            value = line[x * step]
        if colour == 3:
            return palette[value]
        if colour in (0, 4):
            return (value, value, value)
        return tuple(line[x * step:x * step + 3])

    assert width % 128 == 0 and height % 64 == 0 and width // 128 == height // 64, (width, height)
    scale = width // 128
    return [tuple(rgb(x * scale, y * scale)[:3]) for y in range(64) for x in range(128)]


def png_pixels(data):
    """True where a pixel is ink (nearer black than the amber background)."""
    return [r + g + b < 3 * 128 for r, g, b in png_rgb(data)]


def red_pixels(data):
    """True where a diff image marks a pixel red."""
    return [r > 200 and g < 60 and b < 60 for r, g, b in png_rgb(data)]


class Dom(html.parser.HTMLParser):
    """Each element's id, the images inside each id'd element, every script element, the text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.images, self.scripts, self.text, self.open = {}, {}, 0, [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if "id" in attrs:
            self.ids[attrs["id"]] = attrs
        if tag == "img":
            for owner in self.open:
                self.images.setdefault(owner, []).append(attrs.get("src", ""))
        if tag not in ("img", "br", "meta", "line", "path", "rect", "circle", "polyline"):
            self.open.append(attrs.get("id"))

    def handle_endtag(self, tag):
        if tag not in ("img", "br", "meta", "line", "path", "rect", "circle", "polyline") and self.open:
            self.open.pop()

    def handle_data(self, data):
        self.text.append(data)


def dump_dom(page):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    assert chromium, "chromium is not on PATH (tools/install-deps.sh test)"
    profile = tempfile.mkdtemp(prefix="flipsim-chromium-")
    try:
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--dump-dom", "file://" + page]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        done = subprocess.run(args, capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def image(src):
    prefix = "data:image/png;base64,"
    assert src.startswith(prefix), src[:40]
    return base64.b64decode(src[len(prefix):])


def main():
    flipsim, dist, scenarios = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="flipsim-report-browser-")
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    try:
        vellano = os.path.join(work, "vellano")
        os.mkdir(vellano)
        shutil.copy(os.path.join(scenarios, "pwm.scenario"), vellano)
        for name in ("first_frame.png", "pwm_25_80.png"):
            shutil.copy(os.path.join(scenarios, name), vellano)
        # The golden of line 12 is another screen's: the expectation fails there.
        shutil.copy(os.path.join(scenarios, "pwm_25_80.png"), os.path.join(vellano, "pwm_47_53.png"))
        corvash = os.path.join(work, "corvash")
        os.mkdir(corvash)
        with open(os.path.join(corvash, "x<&'>.scenario"), "w") as f:
            f.write('app corvash\n'
                    'uart "<script>alert(1)</script> \\"q\\" \'s\' & \\xff\\xfe\\x01 ok\\r\\n"\n'
                    'expect screen "ok" within 1000\n'
                    'screenshot shot.png\n')
        report = os.path.join(work, "rep")
        junit = os.path.join(work, "j.xml")
        run = subprocess.run([flipsim, "test", "--both", "--dist", dist, "--report", report,
                              "--junit", junit, vellano, corvash],
                             capture_output=True, text=True, timeout=120)
        check(run.returncode == 7, "flipsim test exit %d: %s%s" % (run.returncode, run.stdout, run.stderr))
        check("[[ATTACHMENT|%s/index.html]]" % report in open(junit).read(), "no JUnit attachment")

        dom = Dom()
        dom.feed(dump_dom(os.path.join(report, "index.html")))
        text = "".join(dom.text)
        check(dom.scripts == 0, "the page holds %d script elements" % dom.scripts)
        check("<script>alert(1)</script> \"q\" 's' & \\xff\\xfe\\x01 ok\\r\\n" in text,
              "the hostile bytes are not shown as text")
        check("summary" in dom.ids, "no summary")

        for build in ("host", "package"):
            v = "vellano-pwm-" + build
            c = "corvash-x-----" + build
            for id in (v, v + "-frames", v + "-timeline", v + "-failure", c, c + "-frames",
                       c + "-timeline", c + "-files"):
                check(id in dom.ids, "no element " + id)
            check(c + "-failure" not in dom.ids, c + " shows a failure")

            def frame(id):
                srcs = dom.images.get(id, [])
                check(len(srcs) == 1, "%s holds %d images" % (id, len(srcs)))
                return png_pixels(image(srcs[0])) if srcs else None

            def file_pixels(*parts):
                with open(os.path.join(*parts), "rb") as f:
                    return png_pixels(f.read())

            # A frame that passed its golden is that golden; the failing one is what the
            # expectation saw (its .actual.png), beside the golden it missed and their difference.
            check(frame(v + "-frame-line-5") == file_pixels(vellano, "first_frame.png"),
                  v + ": line 5's frame is not first_frame.png")
            actual = file_pixels(vellano, "pwm_47_53.actual.png")
            golden = file_pixels(vellano, "pwm_47_53.png")
            check(frame(v + "-frame-line-12") == actual, v + ": line 12's frame is not its .actual.png")
            check(frame(v + "-golden") == golden, v + ": the golden shown is not the golden")
            diff = dom.images.get(v + "-diff", [])
            check(len(diff) == 1 and red_pixels(image(diff[0])) == [a != b for a, b in zip(actual, golden)],
                  v + ": the diff's red pixels are not where the frame and the golden differ")
            check(dom.ids.get(v + "-frame-line-12", {}).get("class") == "frame failing",
                  v + ": the failing frame is not marked")
            check(c + "-frame-line-4" in dom.ids and frame(c + "-frame-line-4") == file_pixels(corvash, "shot.png"),
                  c + ": line 4's frame is not shot.png")
        check("vellano-pwm-divergence" in dom.ids, "no divergence element for vellano")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    print("%d checks failed" % len(failures) if failures else "report in chromium: all checks held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
