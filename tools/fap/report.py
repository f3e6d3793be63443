"""The report printed for each package: its sizes, and each thread's worst-case stack use
against its budget (the main thread's from the manifest, the others from its threads list).

The figure for a thread counts the app's own frames only; what the firmware functions it calls
add is unknown here and is named, not guessed. A budget is exceeded when the app's own frames
alone exceed it, or cannot be bounded.
"""

import os

import elf
import stackuse


def sizes(package_path):
    """(file bytes, {section: bytes} of the loaded sections, names the package defines)."""
    with open(package_path, "rb") as handle:
        data = handle.read()
    image = elf.ElfFile(data)
    loaded = {s.name: s.size for s in image.sections if s.alloc}
    defined = {s.name for s in image.symbols if s.name and not s.undefined}
    return len(data), loaded, defined


def _text_data_bss(loaded):
    text = sum(v for k, v in loaded.items() if k in (".text", ".rodata"))
    data = loaded.get(".data", 0)
    bss = loaded.get(".bss", 0)
    return text, data, bss


def _wrap(items, indent, width=100):
    lines = []
    line = indent
    for item in items:
        piece = item if line == indent else ", " + item
        if len(line) + len(piece) > width and line != indent:
            lines.append(line + ",")
            line = indent + item
        else:
            line += piece
    lines.append(line)
    return lines


def _unknown_lines(unknown, helpers):
    firmware = [name for name in unknown if name not in helpers]
    inside = [name for name in unknown if name in helpers]
    lines = []
    if firmware:
        lines.append(f"    plus unknown firmware use, {len(firmware)} functions called:")
        lines.extend(_wrap(firmware, "      "))
    if inside:
        lines.append("    plus unknown libgcc use: " + ", ".join(inside))
    return lines


def package_report(app, package_path, objects):
    """(text of the report, list of budget failures) for one app's package."""
    file_size, loaded, helpers = sizes(package_path)
    text, data, bss = _text_data_bss(loaded)
    lines = [f"{app.name}: {os.path.basename(package_path)}"]
    lines.append(
        f"  size: file {file_size} bytes; text {text} + data {data} + bss {bss} ="
        f" {text + data + bss} bytes loaded"
    )
    lines.append("    " + ", ".join(f"{name} {size}" for name, size in loaded.items()))
    functions = stackuse.read_graphs(stackuse.ci_files(objects))
    threads = [("main thread", app.entry, app.stack_size)]
    threads += [(f'thread "{t.name}"', t.entry, t.stack_size) for t in app.threads]
    failures = []
    for label, root, budget in threads:
        usage = stackuse.worst_case(functions, root)
        verdict = "within budget" if usage.bytes <= budget and not usage.unbounded else "OVER"
        if verdict == "OVER":
            failures.append(f"{app.name} {label} ({root}): {usage.bytes} of {budget} bytes")
        lines.append(
            f"  stack, {label} ({root}): {usage.bytes} bytes in the app's own frames, budget"
            f" {budget}: {verdict}"
        )
        lines.append("    deepest path: " + " -> ".join(usage.path))
        for reason in usage.unbounded:
            lines.append(f"    not bounded: {reason}")
        lines.extend(_unknown_lines(usage.unknown, helpers))
    others = stackuse.callback_roots(functions, [root for _, root, _ in threads])
    for title in others:
        usage = stackuse.worst_case(functions, title)
        lines.append(
            f"  stack, callback the firmware calls (on its caller's stack): {functions[title].name}:"
            f" {usage.bytes} bytes in the app's own frames"
        )
        for reason in usage.unbounded:
            lines.append(f"    not bounded: {reason}")
        lines.extend(_unknown_lines(usage.unknown, helpers))
    return "\n".join(lines) + "\n", failures
