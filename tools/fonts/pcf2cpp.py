#!/usr/bin/env python3
"""Converts X11 misc-fixed bitmap fonts (PCF, as Debian's xfonts-base installs them) into the
C++ glyph tables of the simulated screen, sim/render/font_data.cpp.

Only printable ASCII (32..126) is taken. Every glyph is placed into the face's fixed cell
(advance wide, ascent + descent tall), one byte per row with bit 7 as the leftmost column, so
the renderer needs no per-glyph metrics. The output is committed; the build never runs this.

Usage: pcf2cpp.py OUTPUT.cpp   (reads the faces named in FACES below)
"""

import gzip
import struct
import sys

FONT_DIR = "/usr/share/fonts/X11/misc"

# (C++ name, PCF file, what it is used for). Font numbers are mapped in sim/render/bitmap.cpp.
FACES = [
    ("primary", "6x9.pcf.gz", "font 0, the primary font"),
    ("small", "5x8.pcf.gz", "font 2, the small font"),
]

FIRST, LAST = 32, 126

PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8

PCF_BYTE_MSB = 1 << 2
PCF_BIT_MSB = 1 << 3
PCF_COMPRESSED_METRICS = 0x100


class PcfError(Exception):
    pass


class Reader:
    """Reads one PCF table, honouring the byte order its format word gives."""

    def __init__(self, data, offset):
        self.data = data
        self.pos = offset
        (self.format,) = struct.unpack_from("<I", data, offset)
        self.pos += 4
        self.order = ">" if self.format & PCF_BYTE_MSB else "<"

    def take(self, code):
        value = struct.unpack_from(self.order + code, self.data, self.pos)
        self.pos += struct.calcsize(code)
        return value[0]


def read_tables(data):
    if data[:4] != b"\x01fcp":
        raise PcfError("not a PCF font")
    (count,) = struct.unpack_from("<I", data, 4)
    tables = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        tables[kind] = offset
    return tables


def read_metrics(data, offset):
    r = Reader(data, offset)
    metrics = []
    if r.format & PCF_COMPRESSED_METRICS:
        for _ in range(r.take("h")):
            lsb, rsb, width, ascent, descent = (r.take("B") - 0x80 for _ in range(5))
            metrics.append((lsb, rsb, width, ascent, descent))
    else:
        for _ in range(r.take("i")):
            lsb, rsb, width, ascent, descent, _attr = (r.take("h") for _ in range(6))
            metrics.append((lsb, rsb, width, ascent, descent))
    return metrics


def read_bitmaps(data, offset, metrics):
    """Returns each glyph as a list of rows, each row a list of 0/1 from left to right."""
    r = Reader(data, offset)
    count = r.take("i")
    offsets = [r.take("i") for _ in range(count)]
    sizes = [r.take("i") for _ in range(4)]
    base = r.pos
    pad = 1 << (r.format & 3)
    unit = 1 << ((r.format >> 4) & 3)
    blob = bytearray(data[base : base + sizes[r.format & 3]])
    if not r.format & PCF_BIT_MSB:
        blob = bytearray(int(f"{b:08b}"[::-1], 2) for b in blob)
    if bool(r.format & PCF_BYTE_MSB) != bool(r.format & PCF_BIT_MSB) and unit > 1:
        for i in range(0, len(blob) - unit + 1, unit):
            blob[i : i + unit] = blob[i : i + unit][::-1]
    glyphs = []
    for (lsb, rsb, _w, ascent, descent), start in zip(metrics, offsets):
        bits = rsb - lsb
        stride = (bits + pad * 8 - 1) // (pad * 8) * pad
        rows = []
        for y in range(ascent + descent):
            row_bytes = blob[start + y * stride : start + (y + 1) * stride]
            rows.append([(row_bytes[x // 8] >> (7 - x % 8)) & 1 for x in range(bits)])
        glyphs.append(rows)
    return glyphs


def read_encoding(data, offset):
    r = Reader(data, offset)
    min2, max2, min1, max1, _default = (r.take("h") for _ in range(5))
    cols = max2 - min2 + 1
    index = [r.take("H") for _ in range(cols * (max1 - min1 + 1))]

    def glyph_of(code):
        b1, b2 = code >> 8, code & 0xFF
        if not (min1 <= b1 <= max1 and min2 <= b2 <= max2):
            return None
        g = index[(b1 - min1) * cols + (b2 - min2)]
        return None if g == 0xFFFF else g

    return glyph_of


def read_font_extent(data, offset):
    r = Reader(data, offset)
    r.pos += 8  # seven flags and one byte of padding
    return r.take("i"), r.take("i")


def load_face(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    tables = read_tables(data)
    for kind in (PCF_METRICS, PCF_BITMAPS, PCF_BDF_ENCODINGS):
        if kind not in tables:
            raise PcfError(f"{path}: table {kind} missing")
    accel = tables.get(PCF_BDF_ACCELERATORS, tables.get(PCF_ACCELERATORS))
    if accel is None:
        raise PcfError(f"{path}: no accelerator table")
    font_ascent, font_descent = read_font_extent(data, accel)
    metrics = read_metrics(data, tables[PCF_METRICS])
    glyphs = read_bitmaps(data, tables[PCF_BITMAPS], metrics)
    glyph_of = read_encoding(data, tables[PCF_BDF_ENCODINGS])

    advance = None
    cells = []
    for code in range(FIRST, LAST + 1):
        g = glyph_of(code)
        if g is None:
            raise PcfError(f"{path}: no glyph for {code}")
        lsb, _rsb, width, ascent, _descent = metrics[g]
        if advance is None:
            advance = width
        if width != advance or advance > 8:
            raise PcfError(f"{path}: glyph {code} is not in a fixed cell of at most 8 columns")
        cell = [[0] * advance for _ in range(font_ascent + font_descent)]
        for y, row in enumerate(glyphs[g]):
            for x, bit in enumerate(row):
                if not bit:
                    continue
                cx, cy = lsb + x, font_ascent - ascent + y
                if not (0 <= cx < advance and 0 <= cy < len(cell)):
                    raise PcfError(f"{path}: glyph {code} has ink outside its cell")
                cell[cy][cx] = 1
        cells.append(cell)
    return advance, font_ascent, font_descent, cells


def glyph_comment(code):
    ch = chr(code)
    return "'\\\\'" if ch == "\\" else f"'{ch}'"


def emit(out_path):
    lines = [
        "// Glyph tables of the simulated screen's fonts: printable ASCII 32..126 of two X11",
        "// misc-fixed faces, one byte per cell row, bit 7 the leftmost column.",
        "//",
        "// Generated by tools/fonts/pcf2cpp.py from Debian's xfonts-base package:",
    ]
    for _name, file, use in FACES:
        lines.append(f"//   {FONT_DIR}/{file} ({use})")
    lines += [
        "// Licence of the misc-fixed faces (font-misc-misc/COPYING, as quoted in",
        '// /usr/share/doc/xfonts-base/copyright): "Public domain font.  Share and enjoy."',
        "//",
        "// Do not edit: rerun the script instead. The build never regenerates this file.",
        '#include "sim/render/font_data.h"',
        "",
        "namespace sim::font_data {",
        "",
    ]
    for name, file, _use in FACES:
        advance, ascent, descent, cells = load_face(f"{FONT_DIR}/{file}")
        rows = ascent + descent
        lines.append(f"// {file}: advance {advance}, ascent {ascent}, descent {descent}.")
        lines.append(f"static const uint8_t {name}_rows[glyph_count * {rows}] = {{")
        for i, cell in enumerate(cells):
            values = []
            for row in cell:
                byte = 0
                for x, bit in enumerate(row):
                    byte |= bit << (7 - x)
                values.append(f"0x{byte:02x}")
            lines.append(f"    {', '.join(values)}, // {glyph_comment(FIRST + i)}")
        lines.append("};")
        lines.append(f"const Face {name} = {{{advance}, {ascent}, {descent}, {name}_rows}};")
        lines.append("")
    lines.append("} // namespace sim::font_data")
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: pcf2cpp.py OUTPUT.cpp\n")
        return 2
    try:
        emit(sys.argv[1])
    except (OSError, PcfError, struct.error) as e:
        sys.stderr.write(f"pcf2cpp: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
