"""The .fapmeta record against the layout table, the icons' stored forms, and manifest.json
errors."""

import json
import os
import struct
import unittest

import manifest
from tests.support import CORVASH_ICON, ROOT, VELLANO_ICON

APPS = {
    "vellano": dict(
        name="vellano",
        entry="vellano_app",
        display_name="[Vellano] Accelerometer",
        icon=VELLANO_ICON,
    ),
    "corvash": dict(name="corvash", entry="corvash_app", display_name="Corvash", icon=CORVASH_ICON),
}


def app_manifest(name, **changes):
    values = dict(
        api_major=24, api_minor=0, hw_target=7, stack_size=2048, version=1, **APPS[name]
    )
    values.update(changes)
    return manifest.Manifest(**values)


def json_text(**changes):
    data = {
        "name": "vellano",
        "entry": "vellano_app",
        "display_name": "[Vellano] Accelerometer",
        "api": "24.0",
        "hw_target": 7,
        "stack_size": 2048,
        "version": 1,
        "icon_hex": VELLANO_ICON.hex(" "),
        "icon_width": 10,
        "icon_height": 10,
    }
    for key, value in changes.items():
        if value is None:
            del data[key]
        else:
            data[key] = value
    return json.dumps(data)


class Record(unittest.TestCase):
    def test_fields_sit_where_the_table_puts_them(self):
        for name in APPS:
            with self.subTest(name):
                record = manifest.to_record(app_manifest(name))
                self.assertEqual(len(record), 85)
                self.assertEqual(record[0:4], bytes([0x48, 0x44, 0x47, 0x52]))  # 0x52474448
                self.assertEqual(struct.unpack_from("<I", record, 4)[0], 1)
                self.assertEqual(struct.unpack_from("<I", record, 8)[0], 0x00180000)  # 24.0
                self.assertEqual(struct.unpack_from("<H", record, 12)[0], 7)
                self.assertEqual(struct.unpack_from("<H", record, 14)[0], 2048)
                self.assertEqual(struct.unpack_from("<I", record, 16)[0], 1)
                display = APPS[name]["display_name"].encode()
                self.assertEqual(record[20:52], display + bytes(32 - len(display)))
                self.assertEqual(record[52], 1)

    def test_api_minor_comes_first(self):
        record = manifest.to_record(app_manifest("vellano", api_major=24, api_minor=3))
        self.assertEqual(record[8:12], bytes([3, 0, 24, 0]))

    def test_no_icon_leaves_the_field_zero(self):
        record = manifest.to_record(app_manifest("corvash", icon=b""))
        self.assertEqual(record[52:], bytes(33))

    def test_decoding_gives_back_the_fields(self):
        record = manifest.from_record(manifest.to_record(app_manifest("vellano")))
        self.assertEqual(
            (record.magic, record.manifest_version, record.api_major, record.api_minor),
            (manifest.MAGIC, 1, 24, 0),
        )
        self.assertEqual(record.display_name, "[Vellano] Accelerometer")

    def test_wrong_sizes_are_refused(self):
        with self.assertRaises(manifest.ManifestError):
            manifest.from_record(bytes(84))


class Icon(unittest.TestCase):
    def test_vellano_is_stored_compressed(self):
        stored = manifest.icon_stored_form(VELLANO_ICON)
        self.assertEqual(stored[0:2], b"\x01\x00")
        length = struct.unpack_from("<H", stored, 2)[0]
        self.assertEqual(len(stored), 4 + length)
        self.assertLess(len(stored), 1 + len(VELLANO_ICON))

    def test_corvash_is_stored_raw(self):
        self.assertEqual(manifest.icon_stored_form(CORVASH_ICON), b"\x00" + CORVASH_ICON)

    def test_the_record_restores_both_icons(self):
        for name, icon in (("vellano", VELLANO_ICON), ("corvash", CORVASH_ICON)):
            with self.subTest(name):
                record = manifest.to_record(app_manifest(name))
                self.assertEqual(manifest.icon_from_stored(record[53:], 20), icon)

    def test_broken_stored_forms_are_refused(self):
        cases = [
            ("unknown form", b"\x02" + bytes(31)),
            ("length past the field", b"\x01\x00\x40\x00" + bytes(28)),
            ("decodes to too few bytes", b"\x01\x00\x02\x00\xb0\x80" + bytes(26)),
            ("raw form too short", b"\x00" + bytes(5)),
        ]
        for name, stored in cases:
            with self.subTest(name):
                with self.assertRaises(manifest.ManifestError):
                    manifest.icon_from_stored(stored, 20)


class Json(unittest.TestCase):
    def test_values_are_read(self):
        app = manifest.from_json_text(json_text(), "m.json")
        self.assertEqual(app, app_manifest("vellano"))

    def test_bad_files_name_the_field(self):
        cases = [
            ("missing field", dict(stack_size=None), "'stack_size'"),
            ("api not major.minor", dict(api="24"), "'api'"),
            ("name too long", dict(display_name="x" * 32), "'display_name'"),
            ("name not ASCII", dict(display_name="Caf\u00e9"), "'display_name'"),
            ("icon of the wrong length", dict(icon_hex="00 01"), "'icon_hex'"),
            ("icon not hex", dict(icon_hex="zz"), "'icon_hex'"),
            ("icon of another size", dict(icon_width=8), "8 x 10"),
            ("stack too large for the field", dict(stack_size=70000), "'stack_size'"),
            ("entry not an identifier", dict(entry="main app"), "'entry'"),
            ("thread without a budget", dict(threads=[{"name": "W", "entry": "w"}]), "threads[0]"),
        ]
        for name, changes, needle in cases:
            with self.subTest(name):
                with self.assertRaises(manifest.ManifestError) as caught:
                    manifest.from_json_text(json_text(**changes), "m.json")
                self.assertIn(needle, str(caught.exception))
                self.assertIn("m.json", str(caught.exception))

    def test_broken_json_names_the_line(self):
        with self.assertRaises(manifest.ManifestError) as caught:
            manifest.from_json_text('{\n"name": }', "m.json")
        self.assertIn("m.json:2", str(caught.exception))


class AppManifests(unittest.TestCase):
    """The apps' own manifest.json files carry the values their descriptions give."""

    def test_each_app_folder_describes_its_package(self):
        for name in APPS:
            with self.subTest(name):
                app = manifest.load(os.path.join(ROOT, name, "manifest.json"))
                self.assertEqual(
                    manifest.to_record(app), manifest.to_record(app_manifest(name))
                )
                self.assertEqual(app.entry, APPS[name]["entry"])


if __name__ == "__main__":
    unittest.main()
