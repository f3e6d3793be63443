#!/usr/bin/env python3
"""Builds the hostile test packages: each C source in hostile/ becomes <stem>.fap (and
<stem>.debug) in the output folder, compiled with the device build's own flags, linked and
packed by tools/fap and checked against the platform contract, so that every one passes the
checks a real package passes and the runner must stand up to what its code then does.

    build_hostile.py --flags FLAGS.json --out DIR SOURCE.c...

Runs at build time (a setup test asks for it), so the cross tools are looked up here, never
when the host tree is configured. Exit status 1 and one message when a step fails.
"""

import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fap"))

import build  # noqa: E402
import check  # noqa: E402
import contract  # noqa: E402
import manifest  # noqa: E402
import target  # noqa: E402

PLATFORM_ROOT = os.path.join(ROOT, "platform", "include")
SCRIPT = os.path.join(ROOT, "tools", "fap", "fap.ld")
TOOLS = {"cc": "arm-none-eabi-gcc", "cxx": "arm-none-eabi-g++", "objcopy": "arm-none-eabi-objcopy"}
# Every hostile package is the same small app; its id comes from the file name.
MANIFEST = """{"name": "hostile", "entry": "hostile_app", "display_name": "Hostile",
 "api": "24.0", "hw_target": 7, "stack_size": 2048, "version": 1, "icon_width": 10,
 "icon_height": 10, "icon_hex": "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--flags", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    for tool in TOOLS.values():
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: install the device toolchain with "
                     "'bash tools/install-deps.sh device' (or 'make fap')")
    target.use(args.flags)
    os.makedirs(args.out, exist_ok=True)
    app = manifest.from_json_text(MANIFEST, "hostile manifest")
    names = {d.name for d in contract.generate(TOOLS["cc"], PLATFORM_ROOT, target.CPU_FLAGS)}
    names |= set(contract.EXTRA_IMPORTS)
    for source in args.sources:
        stem = os.path.splitext(os.path.basename(source))[0]
        base = os.path.join(args.out, stem)
        command = [TOOLS["cc"], *target.CPU_FLAGS, *target.CODEGEN_FLAGS, *target.PACKAGE_FLAGS,
                   "-O2", "-g", "-Wall", "-Werror", "-I", PLATFORM_ROOT, "-c", source,
                   "-o", base + ".o"]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{source}: compiling failed:\n{result.stderr}")
        try:
            build.link(TOOLS["cxx"], SCRIPT, "hostile_app", [base + ".o"], base + ".elf")
            build.pack(TOOLS["objcopy"], base + ".elf", manifest.to_record(app), base + ".fap",
                       base + ".debug", accept=lambda data: check.check(data, names, app))
        except build.BuildError as error:
            sys.exit(f"{source}: {error}")


if __name__ == "__main__":
    main()
