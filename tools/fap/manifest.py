"""The package manifest: an app's manifest.json, the 85-byte .fapmeta record built from it, and
the icon's stored form.

manifest.json (one per app folder) holds:
    name          package name, also the file name of the package ("vellano")
    entry         entry function ("vellano_app")
    display_name  name in the Apps menu, ASCII, at most 31 characters
    api           firmware API version "major.minor" ("24.0")
    hw_target     hardware target id (7)
    stack_size    the main thread's stack in bytes (2048)
    version       application version as the u32 the record stores (1)
    icon_hex      the raw 1-bit icon as hex bytes, rows top down, least significant bit leftmost
    icon_width, icon_height   the icon's size in pixels (10 x 10)
    threads       optional: [{"name", "entry", "stack_size"}] for threads the app starts itself;
                  the stack report checks them against their budgets

.fapmeta layout, little-endian, packed:
    0 magic u32 | 4 manifest version u32 | 8 API minor u16 | 10 API major u16 |
    12 hardware target u16 | 14 stack size u16 | 16 app version u32 |
    20 display name char[32] | 52 has icon u8 | 53 icon char[32]
"""

import json
import re
import struct
from dataclasses import dataclass, field

import heatshrink

MAGIC = 0x52474448
MANIFEST_VERSION = 1
RECORD_SIZE = 85
NAME_FIELD = 32
ICON_FIELD = 32
ICON_OFFSET = 53
# The Apps menu draws 10 x 10 icons; the record does not carry a size, so it is fixed here.
ICON_WIDTH = 10
ICON_HEIGHT = 10

# The firmware these packages are built for.
FIRMWARE_API_MAJOR = 24
FIRMWARE_HW_TARGET = 7

_HEADER = struct.Struct("<IIHHHHI")


class ManifestError(Exception):
    """A manifest.json or .fapmeta record that is wrong; the message names the field."""


@dataclass
class Thread:
    name: str
    entry: str
    stack_size: int


@dataclass
class Manifest:
    name: str
    entry: str
    display_name: str
    api_major: int
    api_minor: int
    hw_target: int
    stack_size: int
    version: int
    icon: bytes  # the raw image, empty for no icon
    threads: list = field(default_factory=list)


def raw_icon_size(width, height):
    """Bytes of a raw 1-bit image: each row padded to whole bytes."""
    return (width + 7) // 8 * height


def icon_stored_form(raw):
    """The icon as the record stores it: 0x00 + raw, or 0x01 0x00 + u16 length + heatshrink.

    The compressed form is kept only when it is the shorter of the two stored forms, counting
    its 2-byte length: 2 + (2 + stream) < 1 + raw.
    """
    raw = bytes(raw)
    stream = heatshrink.encode(raw)
    compressed = b"\x01\x00" + struct.pack("<H", len(stream)) + stream
    plain = b"\x00" + raw
    return compressed if len(compressed) < len(plain) else plain


def icon_from_stored(stored, raw_size):
    """Restores the raw image from a stored form (trailing field padding allowed)."""
    stored = bytes(stored)
    if not stored:
        raise ManifestError("icon: empty stored form")
    if stored[0] == 0x00:
        if len(stored) < 1 + raw_size:
            raise ManifestError(f"icon: raw form holds {len(stored) - 1} bytes, needs {raw_size}")
        return stored[1 : 1 + raw_size]
    if stored[0] != 0x01 or len(stored) < 4 or stored[1] != 0x00:
        raise ManifestError(f"icon: unknown stored form starting {stored[:2].hex(' ')}")
    length = struct.unpack_from("<H", stored, 2)[0]
    if 4 + length > len(stored):
        raise ManifestError(f"icon: compressed length {length} runs past the field")
    try:
        raw = heatshrink.decode(stored[4 : 4 + length])
    except heatshrink.HeatshrinkError as error:
        raise ManifestError(f"icon: {error}") from None
    if len(raw) != raw_size:
        raise ManifestError(f"icon: decompresses to {len(raw)} bytes, needs {raw_size}")
    return raw


def _require(data, key, kind, where):
    if key not in data:
        raise ManifestError(f"{where}: missing field '{key}'")
    value = data[key]
    if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
        raise ManifestError(f"{where}: field '{key}' must be an integer, not {value!r}")
    if kind is str and not isinstance(value, str):
        raise ManifestError(f"{where}: field '{key}' must be a string, not {value!r}")
    return value


def _in_range(value, low, high, key, where):
    if not low <= value <= high:
        raise ManifestError(f"{where}: field '{key}' = {value} is outside {low}..{high}")
    return value


def _identifier(value, key, where):
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", value):
        raise ManifestError(f"{where}: field '{key}' = {value!r} is not a C identifier")
    return value


def _display_name(value, where):
    if not value or any(not 32 <= ord(c) <= 126 for c in value):
        raise ManifestError(f"{where}: field 'display_name' must be printable ASCII")
    if len(value) >= NAME_FIELD:
        raise ManifestError(
            f"{where}: field 'display_name' has {len(value)} characters, at most"
            f" {NAME_FIELD - 1} fit"
        )
    return value


def from_json_text(text, where):
    """Parses and checks a manifest.json's text; where names it in error messages."""
    try:
        data = json.loads(text)
    except json.JSONDecodeError as error:
        raise ManifestError(f"{where}:{error.lineno}: {error.msg}") from None
    if not isinstance(data, dict):
        raise ManifestError(f"{where}: expected a JSON object")
    api = _require(data, "api", str, where)
    match = re.fullmatch(r"(\d+)\.(\d+)", api)
    if not match:
        raise ManifestError(f"{where}: field 'api' = {api!r} is not \"major.minor\"")
    width = _in_range(_require(data, "icon_width", int, where), 1, 255, "icon_width", where)
    height = _in_range(_require(data, "icon_height", int, where), 1, 255, "icon_height", where)
    if (width, height) != (ICON_WIDTH, ICON_HEIGHT):
        raise ManifestError(
            f"{where}: icon is {width} x {height}, the Apps menu takes {ICON_WIDTH} x {ICON_HEIGHT}"
        )
    icon_hex = _require(data, "icon_hex", str, where)
    try:
        icon = bytes.fromhex(icon_hex)
    except ValueError:
        raise ManifestError(f"{where}: field 'icon_hex' is not hex bytes") from None
    if len(icon) != raw_icon_size(width, height):
        raise ManifestError(
            f"{where}: field 'icon_hex' has {len(icon)} bytes, a {width} x {height} icon has"
            f" {raw_icon_size(width, height)}"
        )
    threads = []
    for number, item in enumerate(data.get("threads", [])):
        spot = f"{where}: threads[{number}]"
        if not isinstance(item, dict):
            raise ManifestError(f"{spot}: expected an object")
        threads.append(
            Thread(
                _require(item, "name", str, spot),
                _identifier(_require(item, "entry", str, spot), "entry", spot),
                _in_range(_require(item, "stack_size", int, spot), 1, 0xFFFFFFFF, "stack_size", spot),
            )
        )
    return Manifest(
        name=_identifier(_require(data, "name", str, where), "name", where),
        entry=_identifier(_require(data, "entry", str, where), "entry", where),
        display_name=_display_name(_require(data, "display_name", str, where), where),
        api_major=_in_range(int(match.group(1)), 0, 0xFFFF, "api", where),
        api_minor=_in_range(int(match.group(2)), 0, 0xFFFF, "api", where),
        hw_target=_in_range(_require(data, "hw_target", int, where), 0, 0xFFFF, "hw_target", where),
        stack_size=_in_range(
            _require(data, "stack_size", int, where), 1, 0xFFFF, "stack_size", where
        ),
        version=_in_range(_require(data, "version", int, where), 0, 0xFFFFFFFF, "version", where),
        icon=icon,
        threads=threads,
    )


def load(path):
    """Reads and checks a manifest.json."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except OSError as error:
        raise ManifestError(f"{path}: {error.strerror}") from None
    return from_json_text(text, str(path))


def to_record(manifest):
    """The 85-byte .fapmeta record."""
    header = _HEADER.pack(
        MAGIC,
        MANIFEST_VERSION,
        manifest.api_minor,
        manifest.api_major,
        manifest.hw_target,
        manifest.stack_size,
        manifest.version,
    )
    name = manifest.display_name.encode("ascii").ljust(NAME_FIELD, b"\0")
    if manifest.icon:
        stored = icon_stored_form(manifest.icon)
        if len(stored) > ICON_FIELD:
            raise ManifestError(
                f"{manifest.name}: the icon's stored form takes {len(stored)} bytes, the record"
                f" has {ICON_FIELD}"
            )
        icon = b"\x01" + stored.ljust(ICON_FIELD, b"\0")
    else:
        icon = b"\x00" + bytes(ICON_FIELD)
    record = header + name + icon
    assert len(record) == RECORD_SIZE
    return record


@dataclass
class Record:
    """A decoded .fapmeta record."""

    magic: int
    manifest_version: int
    api_major: int
    api_minor: int
    hw_target: int
    stack_size: int
    version: int
    display_name: str
    has_icon: int
    icon_field: bytes


def from_record(data):
    """Decodes a .fapmeta record; raises ManifestError if it has the wrong size or no name end."""
    data = bytes(data)
    if len(data) != RECORD_SIZE:
        raise ManifestError(f".fapmeta is {len(data)} bytes, the record is {RECORD_SIZE}")
    magic, manifest_version, minor, major, target, stack, version = _HEADER.unpack_from(data, 0)
    name_field = data[_HEADER.size : _HEADER.size + NAME_FIELD]
    end = name_field.find(b"\0")
    if end < 0:
        raise ManifestError(".fapmeta: the display name has no terminating NUL")
    if any(byte != 0 for byte in name_field[end:]):
        raise ManifestError(".fapmeta: bytes after the display name's NUL are not zero")
    return Record(
        magic,
        manifest_version,
        major,
        minor,
        target,
        stack,
        version,
        name_field[:end].decode("ascii", errors="replace"),
        data[ICON_OFFSET - 1],
        data[ICON_OFFSET:],
    )
