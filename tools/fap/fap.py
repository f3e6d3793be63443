#!/usr/bin/env python3
"""Builds and checks the handheld's app packages (FAPs). The device build runs it; so can you.

    fap.py contract --cc CC --root DIR -o FILE [--table INC] [--flag F]...
        list the symbols platform/*.h declares (what a package may import); with --table,
        also the package runner's import table (a FUNCTION or DATA line per name)
    fap.py link --cc CC --script LD --entry FN -o OUT OBJECT...
        relocatable link of an app's objects with libgcc
    fap.py pack --objcopy OBJCOPY --manifest JSON --contract FILE --elf IN -o FAP --debug-file DBG
        split off the debug info, add the manifest, check the result, then put both in place
    fap.py check --contract FILE [--manifest JSON] FAP
        check a package the way the loader takes it; exit status 1 and one line per problem
    fap.py report --manifest JSON --fap FAP [-o FILE] OBJECT...
        sizes and worst-case stack use per thread; exit status 1 when a budget is exceeded
    fap.py icon --manifest JSON
        show the icon's stored form and what it decodes to

The flags come from the build (cmake/FlipperFlags.cmake): --flags FILE or $FLIPPER_FLAGS.

Every failure is one message on standard error and exit status 1; nothing is half-written.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import build  # noqa: E402
import check  # noqa: E402
import contract  # noqa: E402
import manifest  # noqa: E402
import report  # noqa: E402
import stackuse  # noqa: E402
import elf  # noqa: E402
import target  # noqa: E402


def _contract(args):
    declared = contract.generate(args.cc, args.root, args.flag)
    if not declared:
        raise contract.ContractError(f"no declarations found in {args.root}/platform")
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    contract.write(declared, args.output)
    if args.table:
        os.makedirs(os.path.dirname(os.path.abspath(args.table)), exist_ok=True)
        contract.write_table(declared, args.table)


def _link(args):
    build.link(args.cc, args.script, args.entry, args.objects, args.output)


def _pack(args):
    app = manifest.load(args.manifest)
    names = contract.read(args.contract)
    record = manifest.to_record(app)
    build.pack(
        args.objcopy,
        args.elf,
        record,
        args.output,
        args.debug_file,
        accept=lambda data: check.check(data, names, app),
    )


def _check(args):
    names = contract.read(args.contract)
    app = manifest.load(args.manifest) if args.manifest else None
    try:
        with open(args.package, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise build.BuildError(f"{args.package}: {error.strerror}") from None
    problems = check.check(data, names, app)
    if problems:
        for problem in problems:
            print(f"{args.package}: {problem}", file=sys.stderr)
        return 1
    print(f"{args.package}: passes the loader's checks")
    return 0


def _report(args):
    app = manifest.load(args.manifest)
    text, failures = report.package_report(app, args.fap, args.objects)
    if args.output and not failures:
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        temporary = args.output + ".tmp"
        with open(temporary, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.replace(temporary, args.output)
    else:
        sys.stdout.write(text)
    for failure in failures:
        print(f"stack budget exceeded: {failure}", file=sys.stderr)
    return 1 if failures else 0


def _icon(args):
    app = manifest.load(args.manifest)
    form = manifest.icon_stored_form(app.icon)
    kind = "compressed" if form[0] == 1 else "raw"
    print(f"{app.name}: {len(app.icon)} raw bytes -> {kind} form, {len(form)} bytes: {form.hex(' ')}")
    print(f"  decodes to: {manifest.icon_from_stored(form, len(app.icon)).hex(' ')}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--flags", help="the build's flags file (default: $FLIPPER_FLAGS)")
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("contract")
    p.add_argument("--cc", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--flag", action="append", default=[])
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--table", help="also write the package runner's import table here")
    p.set_defaults(run=_contract)

    p = commands.add_parser("link")
    p.add_argument("--cc", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--entry", required=True)
    p.add_argument("-o", "--output", required=True)
    p.add_argument("objects", nargs="+")
    p.set_defaults(run=_link)

    p = commands.add_parser("pack")
    p.add_argument("--objcopy", required=True)
    p.add_argument("--manifest", required=True)
    p.add_argument("--contract", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--debug-file", required=True)
    p.set_defaults(run=_pack)

    p = commands.add_parser("check")
    p.add_argument("--contract", required=True)
    p.add_argument("--manifest")
    p.add_argument("package")
    p.set_defaults(run=_check)

    p = commands.add_parser("report")
    p.add_argument("--manifest", required=True)
    p.add_argument("--fap", required=True)
    p.add_argument("-o", "--output")
    p.add_argument("objects", nargs="+")
    p.set_defaults(run=_report)

    p = commands.add_parser("icon")
    p.add_argument("--manifest", required=True)
    p.set_defaults(run=_icon)

    args = parser.parse_args(argv)
    if args.flags:
        target.use(args.flags)
    errors = (
        build.BuildError,
        contract.ContractError,
        manifest.ManifestError,
        stackuse.StackError,
        elf.ElfError,
        target.FlagsError,
    )
    try:
        return args.run(args) or 0
    except errors as error:
        print(f"fap.py {args.command}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
