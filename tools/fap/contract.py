"""The platform contract as a list of symbol names: every function and extern data object that
platform/*.h declares, read from the headers themselves so that the package check and the
contract cannot drift apart.

The headers go through the real C preprocessor (the device compiler, so that the same macros
and conditionals apply), and only text that came from platform/ is parsed: top-level statements
are split at ';', function bodies (the static inline helpers) are skipped, typedefs and static
declarations are not imports. A header that defines an object instead of declaring it is an
error, since every package including it would carry its own copy.
"""

import os
import re
import subprocess
from dataclasses import dataclass

EXTRA_IMPORTS = {
    # Named by the contract's description as the C library function the apps may use.
    "strlen": "function",
}

_TOKEN = re.compile(
    r'"(?:\\.|[^"\\\n])*"'  # string literal
    r"|'(?:\\.|[^'\\\n])*'"  # character literal
    r"|[A-Za-z_]\w*"  # identifier or keyword
    r"|\d[\w.]*"  # number
    r"|\S"  # punctuation, one character at a time
)
_LINE_MARKER = re.compile(r'^#\s*(\d+)\s+"((?:\\.|[^"\\])*)"')
_KEYWORDS = {
    "auto", "char", "const", "double", "enum", "extern", "float", "inline", "int", "long",
    "register", "restrict", "short", "signed", "static", "struct", "typedef", "union",
    "unsigned", "void", "volatile", "_Bool", "_Noreturn", "__inline", "__inline__", "__restrict",
    "__restrict__", "__extension__", "__volatile__", "__const",
}
_SKIP_CALLS = {"__attribute__", "__attribute", "__asm__", "__asm", "asm", "__declspec"}


class ContractError(Exception):
    """The headers could not be read as a contract; the message names file and line."""


@dataclass
class Declaration:
    name: str
    kind: str  # "function" or "data"
    file: str
    line: int


@dataclass
class _Token:
    text: str
    file: str
    line: int


def preprocess(cc, root, headers, flags=()):
    """Runs the C preprocessor over the headers (paths relative to root) with line markers."""
    source = "".join(f'#include "{header}"\n' for header in headers)
    command = [cc, *flags, "-E", "-x", "c", "-I", root, "-"]
    try:
        result = subprocess.run(command, input=source, capture_output=True, text=True)
    except OSError as error:
        raise ContractError(f"cannot run {cc}: {error.strerror}") from None
    if result.returncode != 0:
        raise ContractError(f"preprocessing the platform headers failed:\n{result.stderr}")
    return result.stdout


def _tokens_from(preprocessed, platform_dir):
    platform_dir = os.path.realpath(platform_dir)
    tokens = []
    current_file = None
    line = 0
    for text in preprocessed.splitlines():
        marker = _LINE_MARKER.match(text)
        if marker:
            line = int(marker.group(1))
            current_file = marker.group(2)
            continue
        if text.startswith("#"):
            line += 1
            continue
        inside = current_file is not None and os.path.dirname(
            os.path.realpath(current_file)
        ) == platform_dir
        if inside:
            for match in _TOKEN.finditer(text):
                tokens.append(_Token(match.group(0), current_file, line))
        line += 1
    return tokens


def _strip_extras(tokens):
    """Drops __attribute__((...)), asm labels and similar decorations from a statement."""
    kept = []
    index = 0
    while index < len(tokens):
        token = tokens[index]
        if token.text in _SKIP_CALLS:
            index += 1
            if index < len(tokens) and tokens[index].text == "(":
                depth = 0
                while index < len(tokens):
                    if tokens[index].text == "(":
                        depth += 1
                    elif tokens[index].text == ")":
                        depth -= 1
                        if depth == 0:
                            break
                    index += 1
            index += 1
            continue
        kept.append(token)
        index += 1
    return kept


def _statements(tokens):
    """Top-level statements as token lists; function definitions are left out."""
    statements = []
    current = []
    depth = 0
    skipping_body = False
    for token in tokens:
        text = token.text
        if skipping_body:
            if text == "{":
                depth += 1
            elif text == "}":
                depth -= 1
                if depth == 0:
                    skipping_body = False
                    current = []
            continue
        if text in "({[":
            if text == "{" and depth == 0 and current and current[-1].text == ")":
                # A function definition: its body and the statement are no declaration.
                skipping_body = True
                depth = 1
                continue
            depth += 1
        elif text in ")}]":
            depth -= 1
        if text == ";" and depth == 0:
            statements.append(current)
            current = []
            continue
        current.append(token)
    if current:
        where = current[0]
        raise ContractError(f"{where.file}:{where.line}: declaration without a closing ';'")
    return statements


def _split_declarators(tokens):
    parts = [[]]
    depth = 0
    for token in tokens:
        if token.text in "({[":
            depth += 1
        elif token.text in ")}]":
            depth -= 1
        if token.text == "," and depth == 0:
            parts.append([])
            continue
        parts[-1].append(token)
    return parts


def _is_identifier(text):
    return re.fullmatch(r"[A-Za-z_]\w*", text) is not None and text not in _KEYWORDS


def _declarator_name(tokens):
    """(name, is_function) of one declarator, or None for a bare type (struct S; enum {...};)."""
    outer = []
    depth = 0
    for token in tokens:
        if token.text == "{":
            depth += 1
        elif token.text == "}":
            depth -= 1
        elif depth == 0:
            outer.append(token.text)
    if "(" in outer:
        first = outer.index("(")
        if first > 0 and _is_identifier(outer[first - 1]):
            return outer[first - 1], True
        # A pointer declarator such as (*handler)(int): the object's name follows the '*'s.
        for text in outer[first + 1 :]:
            if _is_identifier(text):
                return text, False
        return None
    names = []
    for text in outer:
        if text in ("[", "="):
            break
        if _is_identifier(text):
            names.append(text)
    if outer and outer[0] in ("struct", "union", "enum") and len(outer) <= 2:
        return None
    if not names:
        return None
    return names[-1], False


def declarations(preprocessed, platform_dir):
    """The contract's declarations, in header order, from preprocessed text."""
    found = []
    seen = set()
    for statement in _statements(_tokens_from(preprocessed, platform_dir)):
        tokens = _strip_extras(statement)
        if not tokens:
            continue
        texts = [t.text for t in tokens]
        if texts[0] in ("typedef", "_Static_assert", "static_assert") or "static" in texts:
            continue
        is_extern = "extern" in texts
        for number, declarator in enumerate(_split_declarators(tokens)):
            result = _declarator_name(declarator if number == 0 else tokens[:1] + declarator)
            if result is None:
                continue
            name, is_function = result
            where = declarator[0] if declarator else tokens[0]
            if not is_function and not is_extern:
                raise ContractError(
                    f"{where.file}:{where.line}: '{name}' is defined here, not declared: data in"
                    " the contract needs 'extern'"
                )
            if name in seen:
                continue
            seen.add(name)
            found.append(
                Declaration(name, "function" if is_function else "data", where.file, where.line)
            )
    return found


def platform_headers(root):
    """The contract's headers, relative to root, in a stable order."""
    directory = os.path.join(root, "platform")
    names = sorted(n for n in os.listdir(directory) if n.endswith(".h"))
    return [f"platform/{name}" for name in names]


def generate(cc, root, flags=()):
    """Every declaration of platform/*.h under root."""
    text = preprocess(cc, root, platform_headers(root), flags)
    return declarations(text, os.path.join(root, "platform"))


def write(declared, path):
    """Writes the list: one 'name kind file:line' line each, sorted by name."""
    lines = ["# Symbols a package may import: generated from platform/*.h by tools/fap/fap.py\n"]
    for item in sorted(declared, key=lambda d: d.name):
        lines.append(f"{item.name} {item.kind} {os.path.basename(item.file)}:{item.line}\n")
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.writelines(lines)
    os.replace(temporary, path)


def write_table(declared, path):
    """Writes the package runner's import table: one FUNCTION(name) or DATA(name) line per
    declaration and extra import, sorted by name, for the bridge to expand."""
    entries = {item.name: item.kind for item in declared}
    entries.update(EXTRA_IMPORTS)
    lines = ["// Every name a package may import, generated from platform/*.h by tools/fap/fap.py\n"]
    for name in sorted(entries):
        lines.append(f"{'FUNCTION' if entries[name] == 'function' else 'DATA'}({name})\n")
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.writelines(lines)
    os.replace(temporary, path)


def read(path):
    """The names in a list written by write(), plus the extra imports the contract allows."""
    names = set(EXTRA_IMPORTS)
    try:
        with open(path, encoding="utf-8") as handle:
            for number, text in enumerate(handle, 1):
                text = text.strip()
                if not text or text.startswith("#"):
                    continue
                name = text.split()[0]
                if not _is_identifier(name):
                    raise ContractError(f"{path}:{number}: '{name}' is not a symbol name")
                names.add(name)
    except OSError as error:
        raise ContractError(f"{path}: {error.strerror}") from None
    return names
