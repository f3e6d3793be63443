"""The two steps that turn an app's compiled objects into a package: the relocatable link, and
the packing (debug info split off into its own file, .ARM.attributes removed, the manifest
added as .fapmeta). The device build and the tests' fixtures go through these same functions,
so both link and pack the way the loader expects.

Compiling is the build system's job; the flags it must use are in target.py.
"""

import os
import subprocess
import tempfile

import target


class BuildError(Exception):
    """A tool run failed; the message carries the command's own error output."""


def _run(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True)
    except OSError as error:
        raise BuildError(f"cannot run {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        raise BuildError(f"{' '.join(command)}\n{result.stderr}{result.stdout}")
    return result


def link_command(cc, script, entry, objects, output):
    """The relocatable link: our linker script, the entry as e_entry, libgcc and nothing else."""
    return [
        cc,
        *target.CPU_FLAGS,
        *target.LINK_FLAGS,
        f"-Wl,-e,{entry}",
        "-T",
        script,
        *objects,
        "-lgcc",
        "-o",
        output,
    ]


def link(cc, script, entry, objects, output):
    """Links the objects into output, replacing it only once the link has succeeded."""
    directory = os.path.dirname(os.path.abspath(output))
    with tempfile.TemporaryDirectory(dir=directory) as scratch:
        partial = os.path.join(scratch, os.path.basename(output))
        _run(link_command(cc, script, entry, objects, partial))
        os.replace(partial, output)


def pack(objcopy, linked, record, package, debug_file, accept=None):
    """Writes package and debug_file from the linked object and the .fapmeta record bytes.

    accept, when given, is called with the package's bytes before anything is put in place and
    returns a list of problems; if it finds any, nothing is written and BuildError says why.
    """
    for path in (package, debug_file):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(package))) as scratch:
        # The debug file keeps its final name so that the package's debug link names it.
        debug = os.path.join(scratch, os.path.basename(debug_file))
        meta = os.path.join(scratch, "fapmeta.bin")
        stripped = os.path.join(scratch, os.path.basename(package))
        _run([objcopy, "--only-keep-debug", linked, debug])
        with open(meta, "wb") as handle:
            handle.write(record)
        _run(
            [
                objcopy,
                "--strip-debug",
                "--remove-section=.ARM.attributes",
                "--add-section",
                f".fapmeta={meta}",
                "--set-section-flags",
                ".fapmeta=contents,readonly",
                f"--add-gnu-debuglink={debug}",
                linked,
                stripped,
            ]
        )
        if accept is not None:
            with open(stripped, "rb") as handle:
                problems = accept(handle.read())
            if problems:
                raise BuildError(
                    f"{package}: the package fails its check:\n"
                    + "".join(f"  {problem}\n" for problem in problems)
                )
        os.replace(debug, debug_file)
        os.replace(stripped, package)
