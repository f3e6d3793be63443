"""The package check against packages built from fixtures with the cross compiler: a good one
passes, and each fault is named."""

import subprocess
import unittest

import build
import check
import elf
import manifest
from tests.support import (
    OBJCOPY, SCRIPT, Workspace, contract_names, fixture_manifest, needs_cross_compiler,
)

APP_SOURCES = ["app/fixture_app.cpp", "app/fixture_helpers.cpp"]


@needs_cross_compiler
class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Workspace()
        cls.contract = contract_names()
        cls.app = fixture_manifest()
        cls.objects = cls.work.objects(APP_SOURCES)
        cls.linked = cls.work.link(cls.objects, "fixture_app")
        cls.good = cls.work.package(cls.linked, cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def problems(self, data, app=None):
        return check.check(data, self.contract, app or self.app)

    def assertNamed(self, problems, *needles):
        text = "\n".join(problems)
        for needle in needles:
            self.assertIn(needle, text)

    def test_fixture_app_passes(self):
        self.assertEqual(self.problems(self.good), [])

    def test_package_has_the_loader_layout(self):
        image = elf.ElfFile(self.good)
        names = [s.name for s in image.sections]
        self.assertEqual([n for n in names if n.startswith(".text")], [".text"])  # COMDAT too
        self.assertNotIn(".group", names)
        self.assertEqual(image.section(".text").addr, 0)
        self.assertNotIn(".ARM.attributes", names)
        self.assertFalse([n for n in names if n.startswith(".debug")])
        self.assertIn(".gnu_debuglink", names)
        self.assertEqual(image.section(".fapmeta").data, manifest.to_record(self.app))
        self.assertFalse(image.section(".fapmeta").alloc)
        entry = [s for s in image.symbols if s.name == "fixture_app"][0]
        self.assertEqual(image.e_entry, entry.value)
        # libgcc supplied the float-to-double helper; nothing else left the package.
        defined = {s.name for s in image.symbols if not s.undefined}
        self.assertIn("__aeabi_f2d", defined)

    def test_debug_file_keeps_the_debug_info(self):
        with open(self.work.file("fixture.debug"), "rb") as handle:
            debug = elf.ElfFile(handle.read())
        self.assertIsNotNone(debug.section(".debug_info"))

    def test_stray_import_is_named(self):
        objects = self.objects + self.work.objects(["stray_import.c"])
        linked = self.work.link(objects, "stray_import", "stray")
        problems = self.problems(self.work.package(linked, self.app, "stray"))
        self.assertNamed(problems, "undefined symbol printf")

    def test_forbidden_relocation_is_named(self):
        linked = self.work.link(self.work.objects(["pc_relative.s"]), "pc_relative_entry", "rel")
        problems = self.problems(self.work.package(linked, self.app, "rel"))
        self.assertNamed(problems, "R_ARM_REL32", "furi_record_open")

    def test_static_constructor_is_refused(self):
        objects = self.work.objects(["static_constructor.cpp"])
        linked = self.work.link(objects, "static_constructor_value", "ctor")
        problems = self.problems(self.work.package(linked, self.app, "ctor"))
        self.assertNamed(problems, ".init_array", "_GLOBAL__sub_I_counter")

    def test_cxx_runtime_symbols_are_refused(self):
        for name, why in (("__cxa_pure_virtual", "C++ runtime"), ("_Znwj", "operator new"),
                          ("_ZdlPv", "operator delete"), ("_Unwind_Resume", "unwinder"),
                          ("__gxx_personality_v0", "personality")):
            with self.subTest(name):
                renamed = self.work.file(f"{name}.fap")
                subprocess.run([OBJCOPY, "--redefine-sym", f"furi_string_free={name}",
                                self.work.file("fixture.fap"), renamed], check=True)
                with open(renamed, "rb") as handle:
                    self.assertNamed(self.problems(handle.read()), f"symbol {name}", why)

    def test_second_text_section_is_refused(self):
        doubled = self.work.file("doubled.fap")
        subprocess.run([OBJCOPY, "--rename-section", ".rodata=.text",
                        self.work.file("fixture.fap"), doubled], check=True)
        with open(doubled, "rb") as handle:
            self.assertNamed(self.problems(handle.read()), "2 sections named .text")

    def test_manifest_faults_are_named(self):
        start = self.good.find(manifest.to_record(self.app))
        cases = [
            ("magic", 0, b"\0\0\0\0", "magic"),
            ("manifest version", 4, b"\2\0\0\0", "manifest version is 2"),
            ("API major", 10, b"\x17\0", "API major is 23"),
            ("hardware target", 12, b"\x08\0", "hardware target is 8"),
            ("has-icon flag", 52, b"\x02", "has-icon flag is 2"),
            ("icon form", 53, b"\x05", "unknown stored form"),
        ]
        for name, offset, patch, needle in cases:
            with self.subTest(name):
                data = bytearray(self.good)
                data[start + offset : start + offset + len(patch)] = patch
                self.assertNamed(self.problems(bytes(data)), needle)

    def test_manifest_json_mismatches_are_named(self):
        cases = [
            ("display name", dict(display_name="Other"), "display name"),
            ("stack size", dict(stack_size=1024), "stack size"),
            ("version", dict(version=2), "application version"),
            ("entry", dict(entry="fixture_worker"), "not fixture_worker"),
        ]
        for name, changes, needle in cases:
            with self.subTest(name):
                self.assertNamed(self.problems(self.good, fixture_manifest(**changes)), needle)

    def test_not_a_package_at_all(self):
        host_object = self.work.file("host.o")
        subprocess.run(["cc", "-x", "c", "-c", "-", "-o", host_object], input=b"int x;",
                       check=True)
        with open(host_object, "rb") as handle:
            self.assertNamed(self.problems(handle.read()), "not a 32-bit ELF")
        self.assertNamed(self.problems(b"hello"), "not an ELF file")
        self.assertNamed(self.problems(self.good[:200]), "truncated file")

    def test_object_that_is_not_relocatable(self):
        data = bytearray(self.good)
        data[16:18] = (2).to_bytes(2, "little")  # ET_EXEC
        self.assertNamed(self.problems(bytes(data)), "ELF type is 2")

    def test_pack_refuses_to_write_a_failing_package(self):
        objects = self.objects + self.work.objects(["stray_import.c"])
        linked = self.work.link(objects, "stray_import", "refused")
        target = self.work.file("refused-out.fap")
        with self.assertRaises(build.BuildError) as caught:
            build.pack(OBJCOPY, linked, manifest.to_record(self.app), target,
                       self.work.file("refused-out.debug"),
                       accept=lambda data: check.check(data, self.contract, self.app))
        self.assertIn("printf", str(caught.exception))
        with self.assertRaises(FileNotFoundError):
            open(target, "rb")


@needs_cross_compiler
class Link(unittest.TestCase):
    def test_failed_link_reports_the_linker_error_and_writes_nothing(self):
        work = Workspace()
        self.addCleanup(work.cleanup)
        output = work.file("out.elf")
        with self.assertRaises(build.BuildError) as caught:
            build.link("arm-none-eabi-g++", SCRIPT, "main", [work.file("missing.o")], output)
        self.assertIn("missing.o", str(caught.exception))
        with self.assertRaises(FileNotFoundError):
            open(output, "rb")


if __name__ == "__main__":
    unittest.main()
