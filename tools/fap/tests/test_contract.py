"""The contract's symbol list, read from the real platform headers and from small headers that
show the parser's edge cases."""

import os
import tempfile
import unittest

import contract
import target
from tests.support import CC, PLATFORM_ROOT, contract_names, needs_cross_compiler


def declared(header_text):
    """Declarations of one scratch header, preprocessed by the device compiler."""
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "platform"))
        with open(os.path.join(root, "platform", "scratch.h"), "w") as handle:
            handle.write(header_text)
        return contract.generate(CC, root, target.CPU_FLAGS)


@needs_cross_compiler
class PlatformHeaders(unittest.TestCase):
    def test_functions_and_extern_objects_are_listed(self):
        names = contract_names()
        for name in ("furi_record_open", "malloc", "free", "__furi_crash", "view_dispatcher_run",
                     "storage_file_write", "notification_message", "gpio_ext_pc0",
                     "message_green_255", "strlen"):
            with self.subTest(name):
                self.assertIn(name, names)

    def test_helpers_types_and_assertions_are_not(self):
        names = contract_names()
        for name in ("furi_crash", "FuriString", "GpioPin", "InputEvent", "_Static_assert",
                     "FURI_WAIT_FOREVER", "printf", "memcpy"):
            with self.subTest(name):
                self.assertNotIn(name, names)

    def test_kinds_and_places(self):
        found = {d.name: d for d in contract.generate(CC, PLATFORM_ROOT, target.CPU_FLAGS)}
        self.assertEqual(found["gpio_ext_pc1"].kind, "data")
        self.assertEqual(found["furi_hal_gpio_init"].kind, "function")
        self.assertTrue(found["furi_thread_start"].file.endswith("platform/furi.h"))

    def test_written_list_reads_back(self):
        items = contract.generate(CC, PLATFORM_ROOT, target.CPU_FLAGS)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "contract.txt")
            contract.write(items, path)
            self.assertEqual(contract.read(path), {d.name for d in items} | {"strlen"})

    def test_import_table_has_one_line_per_name_with_its_kind(self):
        items = contract.generate(CC, PLATFORM_ROOT, target.CPU_FLAGS)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "imports.inc")
            contract.write_table(items, path)
            with open(path, encoding="utf-8") as handle:
                lines = [line.strip() for line in handle if not line.startswith("//")]
        self.assertIn("DATA(gpio_ext_pc0)", lines)
        self.assertIn("FUNCTION(furi_string_alloc)", lines)
        self.assertIn("FUNCTION(strlen)", lines)
        names = [line.split("(")[1].rstrip(")") for line in lines]
        self.assertEqual(names, sorted({d.name for d in items} | {"strlen"}))


@needs_cross_compiler
class Parser(unittest.TestCase):
    def test_declaration_forms(self):
        found = declared(
            "#include <stdint.h>\n"
            "struct Forward;\n"
            "enum { FIRST = 1, SECOND };\n"
            "typedef struct { int a; } Record;\n"
            "typedef int (*Callback)(void*);\n"
            "extern const Record one, two[4];\n"
            "extern void (*hook)(int);\n"
            "uint32_t plain(uint32_t a, Callback c) __attribute__((pure));\n"
            "void __attribute__((noreturn)) stop(void);\n"
            "static inline int helper(int x) { if (x) { return 1; } return 0; }\n"
            "#ifdef __arm__\nvoid arm_only(void);\n#else\nvoid host_only(void);\n#endif\n"
        )
        self.assertEqual(
            [(d.name, d.kind) for d in found],
            [("one", "data"), ("two", "data"), ("hook", "data"), ("plain", "function"),
             ("stop", "function"), ("arm_only", "function")],
        )
        self.assertEqual(found[3].line, 8)

    def test_a_definition_is_refused_with_its_place(self):
        with self.assertRaises(contract.ContractError) as caught:
            declared("int counter;\n")
        self.assertIn("scratch.h:1", str(caught.exception))
        self.assertIn("counter", str(caught.exception))

    def test_preprocessor_errors_are_reported(self):
        with self.assertRaises(contract.ContractError) as caught:
            declared('#error "broken header"\n')
        self.assertIn("broken header", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
