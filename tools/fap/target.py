"""The handheld's code-generation and link settings, as the build defines them.

cmake/FlipperFlags.cmake is the one definition; CMake writes the lists into a JSON file and
names it in the FLIPPER_FLAGS environment variable (or fap.py's --flags), which this module
reads the first time a list is used.
"""

import json
import os

_KEYS = {
    "CPU_FLAGS": "cpu",
    "CODEGEN_FLAGS": "codegen",
    "CXX_FLAGS": "app_cxx",
    "PACKAGE_FLAGS": "package",
    "LINK_FLAGS": "link",
}
_path = None
_loaded = None


class FlagsError(Exception):
    """The flags file is missing or unreadable."""


def use(path):
    """Reads the flags from path instead of $FLIPPER_FLAGS."""
    global _path, _loaded
    _path, _loaded = path, None


def _flags():
    global _loaded
    if _loaded is None:
        path = _path or os.environ.get("FLIPPER_FLAGS")
        if not path:
            raise FlagsError("no flags file: set FLIPPER_FLAGS or pass --flags (CMake writes it)")
        try:
            with open(path, encoding="utf-8") as handle:
                _loaded = json.load(handle)
        except (OSError, ValueError) as error:
            raise FlagsError(f"cannot read the flags file {path}: {error}") from None
    return _loaded


def __getattr__(name):
    if name not in _KEYS:
        raise AttributeError(name)
    return list(_flags()[_KEYS[name]])
