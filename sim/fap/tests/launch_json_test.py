"""The editor's debug configurations (.vscode/launch.json) attach to flipsim --gdb: each names a
package that is built into dist/, gdb-multiarch and the documented port, and what the C/C++
extension does with one (the package as GDB's file, then `target remote` at its address) reaches
the package's entry in a real run."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FLIPSIM = os.environ.get("FLIPSIM", os.path.join(ROOT, "build", "host", "flipsim"))
DOCUMENTED_PORT = 3333


def configurations():
    with open(os.path.join(ROOT, ".vscode", "launch.json"), encoding="utf-8") as f:
        return json.load(f)["configurations"]


def fields(config):
    """(package path, debugger, address) as each extension names them."""
    if config["type"] == "cppdbg":
        return config["program"], config["miDebuggerPath"], config["miDebuggerServerAddress"]
    if config["type"] == "gdb":
        assert config["remote"] is True and config["request"] == "attach"
        return config["executable"], config["gdbpath"], config["target"]
    raise AssertionError("unknown debug type " + config["type"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LaunchJson(unittest.TestCase):
    def test_each_configuration_names_a_package_the_debugger_and_the_port(self):
        readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
        self.assertIn("--gdb %d" % DOCUMENTED_PORT, readme)
        for config in configurations():
            with self.subTest(config["name"]):
                program, debugger, address = fields(config)
                match = re.fullmatch(r"\$\{workspaceFolder\}/dist/(\w+)\.fap", program)
                self.assertIsNotNone(match, program)
                self.assertTrue(os.path.isdir(os.path.join(ROOT, match.group(1))), program)
                self.assertEqual(debugger, "gdb-multiarch")
                self.assertEqual(address, "127.0.0.1:%d" % DOCUMENTED_PORT)

    def test_the_extensions_commands_attach_to_a_run(self):
        config = next(c for c in configurations() if c["type"] == "cppdbg")
        program, debugger, _ = fields(config)
        program = program.replace("${workspaceFolder}", ROOT)
        app = os.path.basename(program)[: -len(".fap")]
        port = free_port()
        run = subprocess.Popen(
            [FLIPSIM, app, "--headless", "--timeout", "60000", "--fap", program, "--gdb",
             str(port), "--gdb-wait", "-e", "key back"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            # The runner says where to attach once it listens.
            line = run.stderr.readline()
            self.assertIn("target extended-remote 127.0.0.1:%d" % port, line)
            # The configuration's setup commands come first, as the extension sends them.
            setup = []
            for command in config.get("setupCommands", []):
                setup += ["-ex", command["text"]]
            gdb = subprocess.run(
                [debugger, "-q", "-batch", "-nx", program] + setup +
                ["-ex", "target remote 127.0.0.1:%d" % port, "-ex", "bt 1", "-ex", "detach"],
                capture_output=True, text=True, timeout=120)
            self.assertRegex(gdb.stdout, r"#0  .*%s_app \(" % app, gdb.stdout + gdb.stderr)
            # The files the debugger reads are read from the disk: GDB has nothing to warn of.
            self.assertNotIn("warning", gdb.stdout + gdb.stderr)
            self.assertEqual(run.wait(timeout=60), 0)
        finally:
            if run.poll() is None:
                run.kill()
            run.wait()
            run.stderr.close()


if __name__ == "__main__":
    unittest.main()
