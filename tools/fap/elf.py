"""The package tools' view of a 32-bit little-endian ELF object: the header, the sections, the
symbol table and the REL relocations, which is everything the package checker and the size
report look at, read with pyelftools (Debian's python3-pyelftools).

It reads only; writing packages is left to objcopy. Anything malformed (a truncated file, an
offset past the end) raises ElfError with a message naming what is wrong: the header and the
section table's bounds are checked here before pyelftools reads them, and any error it raises
on what remains becomes an ElfError too.
"""

import io
import struct
from dataclasses import dataclass, field

from elftools.common.exceptions import ELFError, ELFParseError
from elftools.elf import enums
from elftools.elf.elffile import ELFFile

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


# pyelftools names the numeric fields it knows ("SHT_PROGBITS", "STB_GLOBAL", "SHN_UNDEF"); the
# checks here compare numbers, so its own tables turn the names back into them.
def _reverse(*tables):
    names = {}
    for table in tables:
        names.update({name: number for name, number in table.items() if name != "_default_"})
    return names


_SECTION_TYPES = _reverse(enums.ENUM_SH_TYPE_BASE, enums.ENUM_SH_TYPE_ARM)
_BINDINGS = _reverse(enums.ENUM_ST_INFO_BIND)
_SYMBOL_TYPES = _reverse(enums.ENUM_ST_INFO_TYPE)
_SECTION_INDICES = _reverse(enums.ENUM_ST_SHNDX)
_FILE_TYPES = _reverse(enums.ENUM_E_TYPE)
_MACHINES = _reverse(enums.ENUM_E_MACHINE)
_VERSIONS = _reverse(enums.ENUM_E_VERSION)


def _number(value, names):
    """A field's number: as read, from its name, or from pyelftools' "<unknown>: 0x1234"."""
    if isinstance(value, int):
        return value
    if value in names:
        return names[value]
    try:
        return int(str(value).split()[-1], 0)
    except ValueError:
        raise ElfError(f"unreadable field value {value!r}") from None


def _what(error):
    """A parser error as one line: pyelftools' own message, or the kind of fault it met on
    bytes it did not expect (a missing table, a loop of links)."""
    if isinstance(error, (ELFError, ELFParseError)):
        return str(error)
    return f"{type(error).__name__}: {error}"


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
        self._check_bounds()
        try:
            self._elf = ELFFile(io.BytesIO(self.data))
            header = self._elf.header
            self.e_type = _number(header["e_type"], _FILE_TYPES)
            self.e_machine = _number(header["e_machine"], _MACHINES)
            self.e_version = _number(header["e_version"], _VERSIONS)
            self.e_entry = header["e_entry"]
            self.e_shoff = header["e_shoff"]
            self.e_flags = header["e_flags"]
            self.e_shentsize = header["e_shentsize"]
            self.e_shnum = header["e_shnum"]
            self.e_shstrndx = header["e_shstrndx"]
            self.sections = self._read_sections()
        except ElfError:
            raise
        except Exception as error:  # noqa: BLE001 (hostile bytes reach pyelftools' parser)
            raise ElfError(f"malformed ELF: {_what(error)}") from None
        self._symbols = None

    def _check_bounds(self):
        """The header and the section table, checked against the file's size before pyelftools
        reads them, so that a cut-off file is named as one."""
        if len(self.data) < 52:
            raise ElfError(f"truncated file: 52 header bytes wanted, the file has {len(self.data)}")
        shoff, = struct.unpack_from("<I", self.data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 46)
        if shnum == 0:
            return
        if shentsize != 40:
            raise ElfError(f"unexpected section header size {shentsize}")
        if shoff + shnum * 40 > len(self.data):
            raise ElfError(
                f"truncated file: {shnum} section headers wanted at offset {shoff:#x}, the file "
                f"has {len(self.data):#x} bytes"
            )
        if shstrndx >= shnum:
            raise ElfError(f"section name table index {shstrndx} out of range")
        for index in range(shnum):
            stype, = struct.unpack_from("<I", self.data, shoff + index * 40 + 4)
            offset, size = struct.unpack_from("<II", self.data, shoff + index * 40 + 16)
            if stype not in (SHT_NULL, SHT_NOBITS) and offset + size > len(self.data):
                what = "section name table" if index == shstrndx else f"section {index}"
                raise ElfError(f"{what} lies outside the file (offset {offset:#x}, size {size:#x})")

    def _read_sections(self):
        sections = []
        for index, raw in enumerate(self._elf.iter_sections()):
            h = raw.header
            stype = _number(h["sh_type"], _SECTION_TYPES)
            content = b"" if stype in (SHT_NOBITS, SHT_NULL) else raw.data()
            sections.append(
                Section(
                    index, raw.name, stype, h["sh_flags"], h["sh_addr"], h["sh_offset"],
                    h["sh_size"], h["sh_link"], h["sh_info"], h["sh_entsize"], content,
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
            try:
                self._symbols = self._read_symbols()
            except ElfError:
                raise
            except Exception as error:  # noqa: BLE001
                raise ElfError(f"malformed symbol table: {_what(error)}") from None
        return self._symbols

    def _read_symbols(self):
        tables = [s for s in self.sections if s.type == SHT_SYMTAB]
        if not tables:
            return []
        table = self._elf.get_section(tables[0].index)
        if tables[0].link >= len(self.sections):
            raise ElfError("symbol table names a string table that does not exist")
        symbols = []
        for index, raw in enumerate(table.iter_symbols()):
            info = raw["st_info"]
            symbols.append(
                Symbol(
                    index, raw.name, raw["st_value"], raw["st_size"],
                    _number(info["bind"], _BINDINGS), _number(info["type"], _SYMBOL_TYPES),
                    _number(raw["st_shndx"], _SECTION_INDICES),
                )
            )
        return symbols

    def relocations(self, section):
        """The Elf32_Rel entries of a SHT_REL section."""
        if section.type != SHT_REL:
            raise ElfError(f"section {section.name} is not a REL section")
        try:
            raw = self._elf.get_section(section.index)
            return [
                Relocation(r["r_offset"], r["r_info_type"], r["r_info_sym"])
                for r in raw.iter_relocations()
            ]
        except Exception as error:  # noqa: BLE001
            raise ElfError(f"malformed relocations in {section.name}: {_what(error)}") from None
