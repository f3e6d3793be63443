"""What the package tests share: paths, the icons' bytes as the apps' descriptions give them,
and building fixture objects and packages with the cross compiler at test time (no binaries
are committed)."""

import os
import shutil
import subprocess
import tempfile

import build
import contract
import manifest
import target

FAP_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(FAP_DIR))
# The contract's include root: the headers are platform/*.h below it.
PLATFORM_ROOT = os.path.join(ROOT, "platform", "include")
FIXTURES = os.path.join(FAP_DIR, "tests", "fixtures")
SCRIPT = os.path.join(FAP_DIR, "fap.ld")

CC = "arm-none-eabi-gcc"
CXX = "arm-none-eabi-g++"
OBJCOPY = "arm-none-eabi-objcopy"

VELLANO_ICON = bytes.fromhex("11 00 0a 00 24 02 4a 01 91 00 80 00 80 00 00 00 00 00 00 00")
CORVASH_ICON = bytes.fromhex("fe 01 02 01 02 01 12 00 02 00 c2 01 42 00 c2 01 02 01 fe 01")

WARNINGS = ["-Wall", "-Wextra", "-Werror", "-Wshadow"]


def needs_cross_compiler(cls):
    """Class decorator for tests that build fixtures with the cross toolchain. Where these tests
    run (make test installs the device group first) the toolchain must be there, so a missing
    program fails the class, naming the program and the command that installs it, instead of
    skipping it unnoticed."""
    own_setup = cls.__dict__.get("setUpClass")

    def set_up_class(klass):
        missing = [p for p in (CC, CXX, OBJCOPY) if shutil.which(p) is None]
        if missing:
            raise RuntimeError(f"{missing[0]} not found: install the device toolchain with "
                               "'bash tools/install-deps.sh device' (or 'make fap')")
        if own_setup is not None:
            own_setup.__func__(klass)

    cls.setUpClass = classmethod(set_up_class)
    return cls


def compile_object(source, output, extra=()):
    """Compiles one fixture source as a package object; returns the object's path."""
    command = [CXX if source.endswith(".cpp") else CC, *target.CPU_FLAGS, *target.CODEGEN_FLAGS]
    if source.endswith(".cpp"):
        command += ["-std=c++20", *target.CXX_FLAGS]
    command += [*target.PACKAGE_FLAGS, *WARNINGS, "-g", "-I", PLATFORM_ROOT, *extra]
    command += ["-c", source, "-o", output]
    subprocess.run(command, check=True, capture_output=True, text=True)
    return output


def contract_names():
    """The contract's names, generated from the real platform headers."""
    return {d.name for d in contract.generate(CC, PLATFORM_ROOT, target.CPU_FLAGS)} | set(
        contract.EXTRA_IMPORTS
    )


class Workspace:
    """A scratch directory for one test's objects and packages."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.path = self._dir.name

    def cleanup(self):
        self._dir.cleanup()

    def file(self, name):
        return os.path.join(self.path, name)

    def objects(self, sources, extra=()):
        result = []
        for source in sources:
            name = os.path.basename(source) + ".obj"
            result.append(compile_object(os.path.join(FIXTURES, source), self.file(name), extra))
        return result

    def link(self, objects, entry, name="fixture"):
        linked = self.file(f"{name}.elf")
        build.link(CXX, SCRIPT, entry, objects, linked)
        return linked

    def package(self, linked, app, name="fixture", accept=None):
        """Packs linked with app's record; returns the package's bytes."""
        package = self.file(f"{name}.fap")
        build.pack(OBJCOPY, linked, manifest.to_record(app), package, self.file(f"{name}.debug"),
                   accept)
        with open(package, "rb") as handle:
            return handle.read()


def fixture_manifest(**changes):
    app = manifest.load(os.path.join(FIXTURES, "app", "manifest.json"))
    for key, value in changes.items():
        setattr(app, key, value)
    return app
