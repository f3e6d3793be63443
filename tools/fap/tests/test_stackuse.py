"""Worst-case stack use from the compiler's call-graph reports: the sums along the deepest
path, what stays unknown, what cannot be bounded, and the real reports of the fixture app."""

import os
import tempfile
import unittest

import report
import stackuse
from tests.support import Workspace, fixture_manifest, needs_cross_compiler

# Two units in the compiler's format: app_main calls a static helper and leaf in the other
# unit; the helper calls leaf and the firmware; leaf calls through a pointer.
UNIT_A = r'''graph: { title: "a.cpp"
node: { title: "app_main" label: "int32_t app_main(void*)\na.cpp:3:1\n24 bytes (static)" }
node: { title: "a.cpp:_ZL6helperv" label: "void helper()\na.cpp:9:1\n40 bytes (static)" }
node: { title: "leaf" label: "void leaf()\nb.cpp:1:1" shape : ellipse }
node: { title: "furi_thread_join" label: "bool furi_thread_join(FuriThread*)\nfuri.h:1:1" shape : ellipse }
edge: { sourcename: "app_main" targetname: "a.cpp:_ZL6helperv" label: "a.cpp:4:3" }
edge: { sourcename: "app_main" targetname: "leaf" label: "a.cpp:5:3" }
edge: { sourcename: "a.cpp:_ZL6helperv" targetname: "leaf" label: "a.cpp:10:3" }
edge: { sourcename: "a.cpp:_ZL6helperv" targetname: "furi_thread_join" label: "a.cpp:11:3" }
node: { title: "on_draw" label: "void on_draw(Canvas*, void*)\na.cpp:20:1\n16 bytes (static)" }
edge: { sourcename: "on_draw" targetname: "leaf" }
}
'''
UNIT_B = r'''graph: { title: "b.cpp"
node: { title: "leaf" label: "void leaf()\nb.cpp:1:1\n8 bytes (static)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "leaf" targetname: "__indirect_call" }
node: { title: "spin" label: "void spin(int)\nb.cpp:5:1\n16 bytes (dynamic,bounded)" }
edge: { sourcename: "spin" targetname: "spin" }
}
'''


def graphs(*units):
    with tempfile.TemporaryDirectory() as scratch:
        paths = []
        for number, text in enumerate(units):
            paths.append(os.path.join(scratch, f"u{number}.ci"))
            with open(paths[-1], "w") as handle:
                handle.write(text)
        return stackuse.read_graphs(paths)


class WorstCase(unittest.TestCase):
    def setUp(self):
        self.functions = graphs(UNIT_A, UNIT_B)

    def test_deepest_path_is_summed(self):
        usage = stackuse.worst_case(self.functions, "app_main")
        self.assertEqual(usage.bytes, 24 + 40 + 8)
        self.assertEqual(usage.path, ["int32_t app_main(void*)", "void helper()", "void leaf()"])
        self.assertEqual(usage.unbounded, [])

    def test_calls_leaving_the_app_are_unknown(self):
        usage = stackuse.worst_case(self.functions, "app_main")
        self.assertEqual(usage.unknown, ["a call through a pointer", "furi_thread_join"])

    def test_static_functions_are_found_by_name(self):
        self.assertEqual(stackuse.worst_case(self.functions, "helper").bytes, 48)

    def test_dynamic_frames_and_recursion_are_unbounded(self):
        usage = stackuse.worst_case(self.functions, "spin")
        self.assertEqual(len(usage.unbounded), 2)
        self.assertIn("dynamic,bounded", usage.unbounded[0])
        self.assertIn("recursion", usage.unbounded[1])

    def test_callbacks_are_the_unreached_roots(self):
        roots = stackuse.callback_roots(self.functions, ["app_main"])
        self.assertEqual(roots, ["on_draw", "spin"])

    def test_unknown_root_is_an_error(self):
        with self.assertRaises(stackuse.StackError):
            stackuse.worst_case(self.functions, "missing_app")

    def test_missing_report_is_an_error(self):
        with self.assertRaises(stackuse.StackError):
            stackuse.read_graphs(["/nonexistent/x.ci"])


@needs_cross_compiler
class FixtureReports(unittest.TestCase):
    def test_report_of_the_fixture_package(self):
        work = Workspace()
        self.addCleanup(work.cleanup)
        objects = work.objects(["app/fixture_app.cpp", "app/fixture_helpers.cpp"],
                               ["-fstack-usage", "-fcallgraph-info=su"])
        app = fixture_manifest()
        work.package(work.link(objects, "fixture_app"), app)
        functions = stackuse.read_graphs(stackuse.ci_files(objects))
        worker = stackuse.worst_case(functions, "fixture_worker")
        helper = stackuse.worst_case(functions, "fixture_count")
        self.assertIn("fixture_count", worker.path[-1])
        self.assertGreaterEqual(helper.bytes, 64)  # its 16-word local array
        self.assertGreater(worker.bytes, helper.bytes)
        self.assertIn("furi_thread_flags_wait", worker.unknown)
        text, failures = report.package_report(app, work.file("fixture.fap"), objects)
        self.assertEqual(failures, [])
        self.assertIn('thread "FixtureWorker" (fixture_worker)', text)
        self.assertIn("callback the firmware calls", text)
        self.assertIn("plus unknown libgcc use: __aeabi_f2d", text)
        tight = fixture_manifest(stack_size=8)
        _, failures = report.package_report(tight, work.file("fixture.fap"), objects)
        self.assertEqual(len(failures), 1)
        self.assertIn("main thread", failures[0])


if __name__ == "__main__":
    unittest.main()
