"""Checks a built package the way the firmware's loader will take it, and a little stricter.

A package passes when it is a 32-bit little-endian ARM relocatable ELF with exactly one .text
(at address 0), a symbol and string table, and an 85-byte .fapmeta whose fields the firmware
accepts; when every relocation of a loaded section is a type the loader applies; when every
undefined symbol is a name of the platform contract; and when nothing of a C++ runtime, of
exception handling or of static construction is left in it. check() returns the problems
found, each a sentence naming the offending section, relocation type or symbol; an empty list
means the package passes. It does not run or disassemble code.
"""

import re

import elf
import manifest

# What the loader applies; everything else fails the load.
LOADER_RELOCATIONS = {
    elf.ARM_RELOCATION_NUMBERS[name]
    for name in (
        "R_ARM_ABS32",
        "R_ARM_TARGET1",
        "R_ARM_THM_CALL",
        "R_ARM_CALL",
        "R_ARM_THM_JUMP24",
        "R_ARM_THM_MOVW_ABS_NC",
        "R_ARM_THM_MOVT_ABS",
    )
}

# Symbols that mean a C++ runtime, exception tables or static construction came along.
FORBIDDEN_SYMBOLS = [
    (re.compile(r"^__cxa_"), "C++ runtime"),
    (re.compile(r"^__gxx_personality"), "C++ exception personality routine"),
    (re.compile(r"^_Unwind_"), "exception unwinder"),
    (re.compile(r"^__aeabi_unwind"), "exception unwinder"),
    (re.compile(r"^_Zn[wa]"), "operator new"),
    (re.compile(r"^_Zd[la]"), "operator delete"),
    (re.compile(r"^_ZT[IS]"), "RTTI type information"),
    (re.compile(r"^_GLOBAL__sub_[ID]_"), "static constructor or destructor"),
    (re.compile(r"^__dso_handle$"), "static destructor registration"),
]

# The only sections the linker script lets the loader allocate (.ARM.* it ignores).
LOADED_SECTIONS = {".text", ".rodata", ".data", ".bss"}
SHT_GROUP = 17

FORBIDDEN_SECTIONS = re.compile(r"^\.(init_array|fini_array|preinit_array|ctors|dtors)(\..*)?$")
ARRAY_TYPES = {elf.SHT_INIT_ARRAY, elf.SHT_FINI_ARRAY, elf.SHT_PREINIT_ARRAY}


def _loaded_relocation_sections(image):
    """(REL section, the section it patches) for every loaded section the loader relocates."""
    pairs = []
    for section in image.sections:
        if section.type != elf.SHT_REL:
            continue
        if section.name.startswith(".rel.ARM."):
            continue
        if section.info >= len(image.sections):
            continue
        target = image.sections[section.info]
        if target.name.startswith(".ARM.") or not target.alloc:
            continue
        pairs.append((section, target))
    return pairs


def _check_layout(image, problems):
    if image.e_type != elf.ET_REL:
        problems.append(f"ELF type is {image.e_type}, a package must be relocatable (ET_REL, 1)")
    if image.e_machine != elf.EM_ARM:
        problems.append(f"ELF machine is {image.e_machine}, a package must be ARM (40)")
    names = [s.name for s in image.sections]
    texts = names.count(".text")
    if texts != 1:
        problems.append(f"the package has {texts} sections named .text, the loader needs exactly one")
    for required in (".symtab", ".strtab", ".fapmeta"):
        if required not in names:
            problems.append(f"section {required} is missing")
    text = image.section(".text")
    if text is not None and text.addr != 0:
        problems.append(f".text is placed at {text.addr:#x}, not at 0")
    for section in image.sections:
        if section.type in ARRAY_TYPES or FORBIDDEN_SECTIONS.match(section.name):
            problems.append(
                f"section {section.name} is an init/fini array: static construction is not allowed"
            )
        elif section.type == elf.SHT_RELA:
            problems.append(f"section {section.name} holds RELA entries; the loader reads only REL")
        elif section.type == SHT_GROUP:
            problems.append(f"section group {section.name} survived the link")
        elif section.name == ".ARM.attributes":
            problems.append("section .ARM.attributes was not removed")
        elif section.name.startswith((".debug_", ".rel.debug_")):
            problems.append(f"debug section {section.name} was not stripped")
        elif section.alloc and section.name not in LOADED_SECTIONS:
            if not section.name.startswith(".ARM."):
                problems.append(
                    f"loaded section {section.name} was not gathered into .text, .rodata, .data"
                    " or .bss"
                )


def _check_entry(image, entry, problems):
    text = image.section(".text")
    if text is None:
        return
    if (image.e_entry & ~1) >= text.size:
        problems.append(f"entry point {image.e_entry:#x} lies outside .text ({text.size:#x} bytes)")
        return
    at_entry = [
        s
        for s in image.symbols
        if s.type == elf.STT_FUNC and s.shndx == text.index and s.value == image.e_entry
    ]
    if entry is not None and entry not in [s.name for s in at_entry]:
        found = ", ".join(s.name for s in at_entry) or "no function"
        problems.append(f"entry point {image.e_entry:#x} is {found}, not {entry}")


def _check_relocations(image, problems):
    symbol_count = len(image.symbols)
    for rel, target in _loaded_relocation_sections(image):
        bad = {}
        for entry in image.relocations(rel):
            if entry.symbol >= symbol_count:
                problems.append(
                    f"{rel.name}: relocation at {entry.offset:#x} names symbol {entry.symbol},"
                    " past the symbol table"
                )
                continue
            if entry.type not in LOADER_RELOCATIONS:
                bad.setdefault(entry.type, []).append(entry)
        for number, entries in sorted(bad.items()):
            first = entries[0]
            symbol = image.symbols[first.symbol].name or "a section"
            problems.append(
                f"{rel.name}: relocation {elf.relocation_name(number)} ({len(entries)}x, first at"
                f" {target.name}+{first.offset:#x} against {symbol}) is not one the loader applies"
            )


def _check_symbols(image, contract, problems):
    for symbol in image.symbols[1:]:
        if not symbol.name:
            continue
        for pattern, why in FORBIDDEN_SYMBOLS:
            if pattern.search(symbol.name):
                problems.append(f"symbol {symbol.name} is present: {why} is not allowed")
        if symbol.undefined and symbol.name not in contract:
            problems.append(
                f"undefined symbol {symbol.name} is not in the platform contract: the firmware"
                " will not bind it"
            )


def _check_manifest(image, expected, problems):
    section = image.section(".fapmeta")
    if section is None:
        return
    try:
        record = manifest.from_record(section.data)
    except manifest.ManifestError as error:
        problems.append(str(error))
        return
    if record.magic != manifest.MAGIC:
        problems.append(f".fapmeta magic is {record.magic:#010x}, expected {manifest.MAGIC:#010x}")
    if record.manifest_version != manifest.MANIFEST_VERSION:
        problems.append(
            f".fapmeta manifest version is {record.manifest_version}, the firmware takes"
            f" {manifest.MANIFEST_VERSION}"
        )
    if record.api_major != manifest.FIRMWARE_API_MAJOR:
        problems.append(
            f".fapmeta API major is {record.api_major}, the firmware's is"
            f" {manifest.FIRMWARE_API_MAJOR}"
        )
    if record.hw_target != manifest.FIRMWARE_HW_TARGET:
        problems.append(
            f".fapmeta hardware target is {record.hw_target}, the firmware's is"
            f" {manifest.FIRMWARE_HW_TARGET}"
        )
    if record.stack_size == 0:
        problems.append(".fapmeta stack size is 0")
    if not record.display_name or any(not 32 <= ord(c) <= 126 for c in record.display_name):
        problems.append(f".fapmeta display name {record.display_name!r} is not printable ASCII")
    icon = None
    if record.has_icon == 1:
        raw_size = manifest.raw_icon_size(manifest.ICON_WIDTH, manifest.ICON_HEIGHT)
        try:
            icon = manifest.icon_from_stored(record.icon_field, raw_size)
        except manifest.ManifestError as error:
            problems.append(f".fapmeta {error}")
    elif record.has_icon == 0:
        if any(record.icon_field):
            problems.append(".fapmeta has no icon but its icon field is not zero")
    else:
        problems.append(f".fapmeta has-icon flag is {record.has_icon}, not 0 or 1")
    if expected is None:
        return
    wanted = {
        "display name": (record.display_name, expected.display_name),
        "API version": (
            f"{record.api_major}.{record.api_minor}",
            f"{expected.api_major}.{expected.api_minor}",
        ),
        "hardware target": (record.hw_target, expected.hw_target),
        "stack size": (record.stack_size, expected.stack_size),
        "application version": (record.version, expected.version),
        "icon": (
            icon.hex(" ") if icon else None,
            expected.icon.hex(" ") if expected.icon else None,
        ),
    }
    for field, (found, want) in wanted.items():
        if found != want:
            problems.append(f".fapmeta {field} is {found!r}, manifest.json says {want!r}")
    stored = manifest.to_record(expected)
    if record.has_icon == 1 and icon == expected.icon and section.data != stored:
        problems.append(".fapmeta icon is not in the stored form the packaging rule chooses")


def check(data, contract, expected=None):
    """Problems found in the package bytes; contract is the set of importable names, expected
    an optional manifest.Manifest whose values the record must carry."""
    try:
        image = elf.ElfFile(data)
        problems = []
        _check_layout(image, problems)
        _check_entry(image, expected.entry if expected else None, problems)
        _check_relocations(image, problems)
        _check_symbols(image, contract, problems)
        _check_manifest(image, expected, problems)
    except elf.ElfError as error:
        return [str(error)]
    return problems
