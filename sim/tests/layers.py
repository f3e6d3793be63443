#!/usr/bin/env python3
"""Checks the simulated firmware's layers.

Usage: layers.py graph GRAPH          the CMake target graph (written at configure time, one
                                      line a target: "name: dependency;dependency;...") has no
                                      cycle; prints each cycle found as "cycle: a -> b -> a".
       layers.py includes ROOT        no quoted include in ROOT's platform/, sim/, vellano/ and
                                      corvash/ (tests aside) runs from a lower layer up to a
                                      higher one, except the few named in ALLOWED_UP; prints each
                                      one found as "FILE:LINE: LAYER includes HEADER (LAYER)".

Exit status 1 when something was found, 0 otherwise, 2 on bad usage or a file in no layer.
"""

import fnmatch
import os
import re
import sys

# The layers, lowest first: a file may include what is in its own layer or below. Each file
# belongs to the layer of the longest pattern that matches its path (relative to the root).
LAYERS = [
    ("platform", ["platform/*"]),
    ("core", ["sim/core/*", "sim/host/*", "sim/device.h"]),
    ("device", [
        "sim/gui/*",
        "sim/render/bitmap.*", "sim/render/font_data.*", "sim/render/colours.h",
        "sim/gpio/counter.cpp", "sim/gpio/pins.cpp", "sim/gpio/stimulus.*",
        "sim/gpio/stimulus_port.h", "sim/gpio/sources.*",
        "sim/gpio/gpio_service.h", "sim/gpio/control.h",
        "sim/notification/notification.cpp", "sim/notification/messages.h",
        "sim/notification/notification_service.h", "sim/notification/control.h",
    ]),
    ("peripheral", [
        "sim/uart/uart.cpp", "sim/uart/uart_service.h", "sim/uart/serial_port.h",
        "sim/uart/control.h",
        "sim/storage/storage.cpp", "sim/storage/storage_service.h",
        "sim/storage/storage_folder.h", "sim/storage/control.h",
    ]),
    ("host port", [
        "sim/uart/uart_pty.*",
        "sim/storage/host_folder.*", "sim/storage/write_behind.*",
        "sim/render/ascii.*", "sim/render/cells.*", "sim/render/painter.*", "sim/render/png.*",
        "sim/render/term_size.*", "sim/render/terminal_screen.*",
        "sim/gpio/vcd.*",
        "sim/trace/gzip_stream.*", "sim/trace/uart_log.*", "sim/trace/vcd_writer.*",
    ]),
    ("runner", [
        "sim/runner/*", "sim/*/*_module.cpp", "sim/gpio/gpio_control.cpp", "sim/control.h",
        "sim/module.h", "sim/peripheral.h", "sim/board.cpp", "sim/render/settings.h",
    ]),
    ("package runner", ["sim/fap/*"]),
    # The executable's own sources, over both runners.
    ("flipsim", ["sim/runner/main.cpp", "sim/runner/launch.*", "sim/runner/reference*"]),
    ("apps", ["vellano/*", "corvash/*"]),
]

# The includes that run up and stay, at most two: (including file, included header). Each is
# named, with its reason, in docs/architecture.md ("Layers and targets").
ALLOWED_UP = {
    # The stimulus replays the edges a VCD file gave; their type lives with the reader.
    ("sim/gpio/stimulus.h", "sim/gpio/vcd.h"),
}
MAX_ALLOWED_UP = 2

SCANNED = ("platform/", "sim/", "vellano/", "corvash/")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """(index, name) of the path's layer, or None when no pattern matches."""
    best = None
    for index, (name, patterns) in enumerate(LAYERS):
        for pattern in patterns:
            if fnmatch.fnmatchcase(path, pattern) and (best is None or len(pattern) > best[0]):
                best = (len(pattern), index, name)
    return None if best is None else best[1:]


def is_test(path):
    parts = path.split("/")
    return "tests" in parts[:-1]


def sources(root):
    for top in SCANNED:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".c", ".inc")):
                    relative = os.path.relpath(os.path.join(folder, name), root)
                    if not is_test(relative):
                        yield relative


def check_includes(root):
    if not os.path.isdir(root):
        print(f"{root}: not a folder", file=sys.stderr)
        return 2
    found, unplaced = [], []
    for path in sorted(sources(root)):
        mine = layer_of(path)
        if mine is None:
            unplaced.append(path)
            continue
        with open(os.path.join(root, path), encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                match = QUOTED_INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                theirs = layer_of(header)
                if theirs is None or theirs[0] <= mine[0] or (path, header) in ALLOWED_UP:
                    continue
                found.append(f"{path}:{number}: {mine[1]} includes {header} ({theirs[1]})")
    for path in unplaced:
        print(f"{path}: in no layer (add it to LAYERS in {os.path.basename(__file__)})")
    for line in found:
        print(line)
    if unplaced:
        return 2
    if not found:
        print(f"includes: none runs up a layer ({len(ALLOWED_UP)} allowed)")
    return 1 if found else 0


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if ":" not in line:
                continue
            name, deps = line.split(":", 1)
            graph[name.strip()] = [d.strip() for d in deps.split(";") if d.strip()]
    return graph


def cycles(graph):
    """Each cycle once, as the list of its targets from its smallest name round to it again."""
    found = set()
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in graph.get(node, []):
            if dep not in graph:
                continue  # an imported or system library: nothing links back from it
            if state.get(dep) == "open":
                loop = stack[stack.index(dep):]
                start = loop.index(min(loop))
                found.add(tuple(loop[start:] + loop[:start]))
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return sorted(found)


def check_graph(path):
    try:
        graph = read_graph(path)
    except OSError as error:
        print(f"{path}: cannot read the target graph: {error.strerror}", file=sys.stderr)
        return 2
    if not graph:
        print(f"{path}: no targets", file=sys.stderr)
        return 2
    found = cycles(graph)
    for loop in found:
        print("cycle: " + " -> ".join(list(loop) + [loop[0]]))
    if not found:
        print(f"graph: {len(graph)} targets, no cycle")
    return 1 if found else 0


def main(argv):
    assert len(ALLOWED_UP) <= MAX_ALLOWED_UP, "more includes allowed to run up than two"
    if len(argv) == 3 and argv[1] == "graph":
        return check_graph(argv[2])
    if len(argv) == 3 and argv[1] == "includes":
        return check_includes(argv[2])
    print(__doc__.strip().splitlines()[2], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
