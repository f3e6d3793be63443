"""Worst-case stack use along an app's own call graph, from the compiler's reports.

Each object is compiled with -fstack-usage and -fcallgraph-info=su, which leave beside it a
.ci file: one node per function the unit defines (with its frame size and whether that size is
static) or calls, and one edge per call. The graphs of all the app's objects are merged by
symbol, and for each thread root the deepest path through functions the app defines is summed.
Calls that leave the app (firmware functions, libgcc helpers, calls through pointers) have no
frame size here: they are listed as unknown, never counted as zero silently. A dynamic frame
or recursion makes a root unbounded.

Functions that no thread root reaches are callbacks that the firmware calls: on its GUI thread,
in interrupt context, or from a firmware function the app's own thread is in (a view
dispatcher's input callbacks). They are reported on their own, without a budget.
"""

import os
import re
from dataclasses import dataclass, field

_NODE = re.compile(r'^node:\s*\{\s*title:\s*"((?:\\.|[^"\\])*)"\s*label:\s*"((?:\\.|[^"\\])*)"(.*)\}')
_EDGE = re.compile(
    r'^edge:\s*\{\s*sourcename:\s*"((?:\\.|[^"\\])*)"\s*targetname:\s*"((?:\\.|[^"\\])*)"'
)
_FRAME = re.compile(r"(\d+) bytes \(([a-z,]+)\)")
INDIRECT = "__indirect_call"


class StackError(Exception):
    """A report file could not be read."""


@dataclass
class Function:
    title: str
    label: str
    frame: int
    qualifier: str  # "static", "dynamic" or "dynamic,bounded"
    calls: list = field(default_factory=list)

    @property
    def name(self):
        first = self.label.split("\\n", 1)[0]
        return first or self.title


@dataclass
class Usage:
    root: str
    bytes: int
    path: list
    unknown: list  # callees outside the app met anywhere below the root
    unbounded: list  # reasons the figure is not an upper bound of the app's own frames


def read_graphs(paths):
    """Merges .ci files into {title: Function} for defined functions; calls keep their order."""
    functions = {}
    calls = {}
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                lines = handle.read().splitlines()
        except OSError as error:
            raise StackError(f"{path}: {error.strerror}") from None
        for number, line in enumerate(lines, 1):
            node = _NODE.match(line)
            if node:
                title, label, rest = node.groups()
                frame = _FRAME.search(label)
                if frame and "ellipse" not in rest:
                    if title in functions:
                        raise StackError(f"{path}:{number}: function {title} defined twice")
                    functions[title] = Function(title, label, int(frame.group(1)), frame.group(2))
                continue
            edge = _EDGE.match(line)
            if edge:
                calls.setdefault(edge.group(1), []).append(edge.group(2))
    for title, callees in calls.items():
        if title in functions:
            functions[title].calls = list(dict.fromkeys(callees))
    return functions


def ci_files(objects):
    """The .ci report beside each object (x.cpp.obj -> x.cpp.ci)."""
    return [os.path.splitext(obj)[0] + ".ci" for obj in objects]


def worst_case(functions, root):
    """The deepest path from root through the app's own functions."""
    memo = {}
    unknown = set()
    unbounded = []

    def visit(title, stack):
        if title in memo:
            return memo[title]
        function = functions[title]
        if function.qualifier != "static":
            unbounded.append(f"{function.name} has a {function.qualifier} frame")
        best = (0, [])
        for callee in function.calls:
            if callee not in functions:
                unknown.add("a call through a pointer" if callee == INDIRECT else callee)
                continue
            if callee in stack:
                unbounded.append(f"recursion through {functions[callee].name}")
                continue
            below = visit(callee, stack | {callee})
            if below[0] > best[0]:
                best = below
        result = (function.frame + best[0], [function.name] + best[1])
        memo[title] = result
        return result

    title = _find(functions, root)
    if title is None:
        raise StackError(f"no stack report for {root}: is it defined in the app's sources?")
    total, path = visit(title, {title})
    return Usage(root, total, path, sorted(unknown), unbounded)


def _find(functions, name):
    """The title of the function called name: an external symbol is its own title, a static
    one is "file:mangled name", so the demangled signature in the label decides then."""
    if name in functions:
        return name
    signature = re.compile(r"(^|[\s*&:])" + re.escape(name) + r"\(")
    for title, function in functions.items():
        if signature.search(function.name):
            return title
    return None


def reachable(functions, roots):
    """Titles reached from the roots through the app's own calls."""
    seen = set()
    pending = [t for t in (_find(functions, r) for r in roots) if t is not None]
    while pending:
        title = pending.pop()
        if title in seen:
            continue
        seen.add(title)
        pending.extend(c for c in functions[title].calls if c in functions)
    return seen


def callback_roots(functions, roots):
    """Functions no thread root reaches and no other unreached function calls: the app's
    entry points that the firmware calls on stacks of its own."""
    reached = reachable(functions, roots)
    rest = {t for t in functions if t not in reached}
    called = {c for t in rest for c in functions[t].calls if c != t}
    return sorted(t for t in rest if t not in called)
