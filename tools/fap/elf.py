"""A small reader for 32-bit little-endian ELF objects: the header, the sections, the symbol table
and the REL relocations, which is everything the package checker and the size report look at.

It reads only; writing packages is left to objcopy. Anything malformed (a truncated file, an
offset past the end) raises ElfError with a message naming what is wrong, never an IndexError.
"""

import struct
from dataclasses import dataclass, field

ELFCLASS32 = 1
ELFDATA2LSB = 1
ET_REL = 1
EM_ARM = 40

SHT_NULL = 0
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_STRTAB = 3
SHT_RELA = 4
SHT_NOBITS = 8
SHT_REL = 9
SHT_INIT_ARRAY = 14
SHT_FINI_ARRAY = 15
SHT_PREINIT_ARRAY = 16

SHF_ALLOC = 0x2

SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00

STB_LOCAL = 0
STB_GLOBAL = 1
STB_WEAK = 2

STT_NOTYPE = 0
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
STT_FILE = 4

# ARM relocation numbers from the ARM ELF ABI, for naming what a package contains.
ARM_RELOCATIONS = {
    0: "R_ARM_NONE",
    1: "R_ARM_PC24",
    2: "R_ARM_ABS32",
    3: "R_ARM_REL32",
    4: "R_ARM_LDR_PC_G0",
    5: "R_ARM_ABS16",
    6: "R_ARM_ABS12",
    7: "R_ARM_THM_ABS5",
    8: "R_ARM_ABS8",
    9: "R_ARM_SBREL32",
    10: "R_ARM_THM_CALL",
    11: "R_ARM_THM_PC8",
    12: "R_ARM_BREL_ADJ",
    13: "R_ARM_TLS_DESC",
    17: "R_ARM_TLS_DTPMOD32",
    18: "R_ARM_TLS_DTPOFF32",
    19: "R_ARM_TLS_TPOFF32",
    20: "R_ARM_COPY",
    21: "R_ARM_GLOB_DAT",
    22: "R_ARM_JUMP_SLOT",
    23: "R_ARM_RELATIVE",
    24: "R_ARM_GOTOFF32",
    25: "R_ARM_BASE_PREL",
    26: "R_ARM_GOT_BREL",
    27: "R_ARM_PLT32",
    28: "R_ARM_CALL",
    29: "R_ARM_JUMP24",
    30: "R_ARM_THM_JUMP24",
    31: "R_ARM_BASE_ABS",
    38: "R_ARM_TARGET1",
    39: "R_ARM_SBREL31",
    40: "R_ARM_V4BX",
    41: "R_ARM_TARGET2",
    42: "R_ARM_PREL31",
    43: "R_ARM_MOVW_ABS_NC",
    44: "R_ARM_MOVT_ABS",
    45: "R_ARM_MOVW_PREL_NC",
    46: "R_ARM_MOVT_PREL",
    47: "R_ARM_THM_MOVW_ABS_NC",
    48: "R_ARM_THM_MOVT_ABS",
    49: "R_ARM_THM_MOVW_PREL_NC",
    50: "R_ARM_THM_MOVT_PREL",
    51: "R_ARM_THM_JUMP19",
    52: "R_ARM_THM_JUMP6",
    53: "R_ARM_THM_ALU_PREL_11_0",
    54: "R_ARM_THM_PC12",
    55: "R_ARM_ABS32_NOI",
    56: "R_ARM_REL32_NOI",
    102: "R_ARM_THM_JUMP11",
    103: "R_ARM_THM_JUMP8",
}
ARM_RELOCATION_NUMBERS = {name: number for number, name in ARM_RELOCATIONS.items()}


def relocation_name(number):
    """The ABI's name of an ARM relocation type, or a descriptive stand-in for an unknown one."""
    return ARM_RELOCATIONS.get(number, f"R_ARM_<unknown type {number}>")


class ElfError(Exception):
    """The file is not an ELF object this reader can make sense of."""


@dataclass
class Section:
    index: int
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int
    info: int
    entsize: int
    data: bytes = field(repr=False)

    @property
    def alloc(self):
        return bool(self.flags & SHF_ALLOC)


@dataclass
class Symbol:
    index: int
    name: str
    value: int
    size: int
    bind: int
    type: int
    shndx: int

    @property
    def undefined(self):
        return self.shndx == SHN_UNDEF


@dataclass
class Relocation:
    offset: int
    type: int
    symbol: int

    @property
    def type_name(self):
        return relocation_name(self.type)


class ElfFile:
    """One parsed ELF object. Attributes: ident fields, e_type, e_machine, e_entry, sections."""

    def __init__(self, data):
        self.data = bytes(data)
        if len(self.data) < 16 or self.data[:4] != b"\x7fELF":
            raise ElfError("not an ELF file (bad magic)")
        self.elf_class = self.data[4]
        self.encoding = self.data[5]
        if self.elf_class != ELFCLASS32:
            raise ElfError(f"not a 32-bit ELF (class {self.elf_class}, expected 1)")
        if self.encoding != ELFDATA2LSB:
            raise ElfError(f"not little-endian (data encoding {self.encoding}, expected 1)")
        fields = self._unpack("<HHIIIIIHHHHHH", 16)
        self.e_type, self.e_machine, self.e_version, self.e_entry = fields[0:4]
        self.e_shoff, self.e_flags = fields[5], fields[6]
        self.e_shentsize, self.e_shnum, self.e_shstrndx = fields[10:13]
        self.sections = self._read_sections()
        self._symbols = None

    def _unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise ElfError(f"truncated file: {size} bytes wanted at offset {offset:#x}")
        return struct.unpack_from(fmt, self.data, offset)

    def _slice(self, offset, size, what):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise ElfError(f"{what} lies outside the file (offset {offset:#x}, size {size:#x})")
        return self.data[offset : offset + size]

    def _read_sections(self):
        if self.e_shnum == 0:
            return []
        if self.e_shentsize != 40:
            raise ElfError(f"unexpected section header size {self.e_shentsize}")
        raw = []
        for index in range(self.e_shnum):
            raw.append(self._unpack("<IIIIIIIIII", self.e_shoff + index * 40))
        if self.e_shstrndx >= len(raw):
            raise ElfError(f"section name table index {self.e_shstrndx} out of range")
        names_header = raw[self.e_shstrndx]
        names = self._slice(names_header[4], names_header[5], "section name table")
        sections = []
        for index, (name, stype, flags, addr, offset, size, link, info, _, entsize) in enumerate(
            raw
        ):
            content = b"" if stype in (SHT_NOBITS, SHT_NULL) else self._slice(
                offset, size, f"section {index}"
            )
            sections.append(
                Section(
                    index, _cstring(names, name), stype, flags, addr, offset, size, link, info,
                    entsize, content,
                )
            )
        return sections

    def section(self, name):
        """The first section of that name, or None."""
        for section in self.sections:
            if section.name == name:
                return section
        return None

    @property
    def symbols(self):
        """Every entry of .symtab, index 0 included, in table order."""
        if self._symbols is None:
            self._symbols = self._read_symbols()
        return self._symbols

    def _read_symbols(self):
        tables = [s for s in self.sections if s.type == SHT_SYMTAB]
        if not tables:
            return []
        table = tables[0]
        if table.link >= len(self.sections):
            raise ElfError("symbol table names a string table that does not exist")
        strings = self.sections[table.link].data
        symbols = []
        for index in range(table.size // 16):
            name, value, size, info, _, shndx = struct.unpack_from(
                "<IIIBBH", table.data, index * 16
            )
            symbols.append(
                Symbol(index, _cstring(strings, name), value, size, info >> 4, info & 0xF, shndx)
            )
        return symbols

    def relocations(self, section):
        """The Elf32_Rel entries of a SHT_REL section."""
        if section.type != SHT_REL:
            raise ElfError(f"section {section.name} is not a REL section")
        entries = []
        for index in range(section.size // 8):
            offset, info = struct.unpack_from("<II", section.data, index * 8)
            entries.append(Relocation(offset, info & 0xFF, info >> 8))
        return entries


def _cstring(table, offset):
    if offset >= len(table):
        raise ElfError(f"string offset {offset:#x} outside its table")
    end = table.find(b"\0", offset)
    if end < 0:
        end = len(table)
    return table[offset:end].decode("ascii", errors="replace")
