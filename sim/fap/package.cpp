// Reading and placing a package (see package.h). libelf reads the ELF structures; every offset
// and count the file gives is still checked against the file before a section's bytes are
// taken, since the bytes may be anything and libelf takes a damaged table for an empty one.
#include "sim/fap/package.h"

#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "sim/host/printable.h"

namespace sim::fap {
namespace {

// Turns the bytes of a relocatable ARM ELF into a guest memory image linked for a fixed base
// address. load_package runs a Loader once, and its steps go in a fixed order: header, sections,
// manifest, symbols, placing, relocation, entry. Each step relies on what the earlier ones checked
// and stored in the Loader's members, and reports failure as a non-empty message that ends the
// run. Relocation can lengthen the image, because branches that cannot reach their target go
// through veneers appended at its end. The function list gathered last is what function_at
// searches to name a code address.
constexpr uint32_t PAGE = 0x1000u;

struct Section {
    Elf32_Shdr header;
    Elf_Scn* scn = nullptr;
    std::string name;
    // Set by place(). Symbols and relocations that refer to a section with this still false have
    // no guest address to use, so each user tests it before reading address.
    bool placed = false;
    uint32_t address = 0; // guest address once placed
};

// The longest result, "0xffffffff", takes 11 bytes with its terminator, so the buffer never
// truncates it.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Knows more types than relocate() applies: the extra ones, such as R_ARM_REL32, are here so that
// the refusal can name them. Null means the caller must fall back to the number.
const char* relocation_name(uint32_t type) {
    switch (type) {
    case R_ARM_ABS32:
        return "R_ARM_ABS32";
    case R_ARM_TARGET1:
        return "R_ARM_TARGET1";
    case R_ARM_THM_PC22:
        return "R_ARM_THM_CALL";
    case R_ARM_CALL:
        return "R_ARM_CALL";
    case R_ARM_THM_JUMP24:
        return "R_ARM_THM_JUMP24";
    case R_ARM_THM_MOVW_ABS_NC:
        return "R_ARM_THM_MOVW_ABS_NC";
    case R_ARM_THM_MOVT_ABS:
        return "R_ARM_THM_MOVT_ABS";
    case R_ARM_REL32:
        return "R_ARM_REL32";
    case R_ARM_JUMP24:
        return "R_ARM_JUMP24";
    case R_ARM_PREL31:
        return "R_ARM_PREL31";
    case R_ARM_THM_PC11:
        return "R_ARM_THM_JUMP11";
    default:
        return nullptr;
    }
}

// Gives "R_ARM_REL32 (3)" for a known type and "type 99" for a number relocation_name does not
// list.
std::string type_text(uint32_t type) {
    const char* name = relocation_name(type);
    return name != nullptr ? std::string(name) + " (" + std::to_string(type) + ")"
                           : "type " + std::to_string(type);
}

// Assembles the value byte by byte, so p may have any alignment and the host's byte order does not
// matter. The same holds for the three helpers after it.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Thumb-2 BL / B.W offset: S:I1:I2:imm10:imm11:0, I = NOT(J xor S).
int32_t thumb_branch_offset(uint16_t upper, uint16_t lower) {
    // Worked example: the halfwords F7FF FFFE give S = J1 = J2 = 1, hence I1 = I2 = 1, with imm10
    // = 0x3FF and imm11 = 0x7FE. The value is 0x1FFFFFC, and the sign fill below makes it
    // 0xFFFFFFFC, that is -4, the usual addend of an unrelocated call.
    uint32_t s = (upper >> 10) & 1u;
    uint32_t j1 = (lower >> 13) & 1u;
    uint32_t j2 = (lower >> 11) & 1u;
    uint32_t i1 = (~(j1 ^ s)) & 1u;
    uint32_t i2 = (~(j2 ^ s)) & 1u;
    uint32_t value =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3FFu) << 12) | ((lower & 0x7FFu) << 1);
    // S is bit 24 of the offset, so a negative one needs bits 25 to 31 set to become a 32-bit
    // negative number.
    if (s != 0) {
        value |= 0xFE000000u;
    }
    return static_cast<int32_t>(value);
}

// The inverse of thumb_branch_offset, patching the instruction in place. The offset must already
// have passed fits_thumb_branch or lead to a veneer within reach: higher bits are dropped here
// without notice.
void thumb_branch_encode(uint8_t* p, int32_t offset) {
    uint32_t v = static_cast<uint32_t>(offset);
    uint32_t s = (v >> 24) & 1u;
    uint32_t i1 = (v >> 23) & 1u;
    uint32_t i2 = (v >> 22) & 1u;
    uint32_t j1 = (~(i1 ^ s)) & 1u;
    uint32_t j2 = (~(i2 ^ s)) & 1u;
    uint16_t upper = get16(p);
    uint16_t lower = get16(p + 2);
    // The masks keep the opcode bits and clear just the offset's fields. In the lower halfword
    // 0xD000 keeps bits 15, 14 and 12; bit 12 tells BL from BLX, so a caller that changes it must
    // do so before or after this call, and it survives.
    upper = static_cast<uint16_t>((upper & 0xF800u) | (s << 10) | ((v >> 12) & 0x3FFu));
    lower =
        static_cast<uint16_t>((lower & 0xD000u) | (j1 << 13) | (j2 << 11) | ((v >> 1) & 0x7FFu));
    put16(p, upper);
    put16(p + 2, lower);
}

// MOVW/MOVT (T3): imm16 = imm4:i:imm3:imm8.
uint32_t thumb_mov_imm(uint16_t upper, uint16_t lower) {
    return ((upper & 0xFu) << 12) | (((upper >> 10) & 1u) << 11) | (((lower >> 12) & 7u) << 8) |
           (lower & 0xFFu);
}

// Replaces the immediate and keeps the rest: 0xFBF0 clears i and imm4, while 0x8F00 clears imm3
// and imm8 and leaves the destination register in bits 8 to 11. For 0x1234 the fields become imm4
// = 1, i = 0, imm3 = 2, imm8 = 0x34.
void thumb_mov_encode(uint8_t* p, uint32_t imm) {
    uint16_t upper = get16(p);
    uint16_t lower = get16(p + 2);
    upper = static_cast<uint16_t>((upper & 0xFBF0u) | ((imm >> 12) & 0xFu) |
                                  (((imm >> 11) & 1u) << 10));
    lower = static_cast<uint16_t>((lower & 0x8F00u) | (((imm >> 8) & 7u) << 12) | (imm & 0xFFu));
    put16(p, upper);
    put16(p + 2, lower);
}

// The reach of a 25-bit signed offset, 16 MiB either way. The argument is 64-bit so that the
// difference of two guest addresses cannot wrap into range.
bool fits_thumb_branch(int64_t offset) {
    return offset >= -(int64_t{1} << 24) && offset < (int64_t{1} << 24);
}

// An ARM branch holds 24 bits counted in words, so it reaches 32 MiB either way.
bool fits_arm_branch(int64_t offset) {
    return offset >= -(int64_t{1} << 25) && offset < (int64_t{1} << 25);
}

// One load of one file. It keeps references to the path, the resolver and the output package, and
// a span over the caller's bytes, so it must not outlive them; load_package uses it as a
// temporary.
class Loader {
  public:
    Loader(std::span<const uint8_t> file, const std::string& path, uint32_t base, uint32_t max,
           const ImportResolver& imports, Package& out)
        : file_(file), path_(path), base_(base), max_(max), imports_(imports), out_(out),
          copy_(file.begin(), file.end()) {}
    // libelf works in place on copy_, so the handle has to be closed while copy_ still exists.
    // Members are destroyed after this body, which gives that order.
    ~Loader() {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The order matters: place() must precede relocate_all(), which needs final section addresses,
    // and find_entry() needs the text size and the placed flags. An empty string means success
    // throughout.
    std::string run() {
        if (std::string e = read_header(); !e.empty()) {
            return e;
        }
        if (std::string e = read_sections(); !e.empty()) {
            return e;
        }
        if (std::string e = read_manifest(); !e.empty()) {
            return e;
        }
        if (std::string e = read_symbols(); !e.empty()) {
            return e;
        }
        if (std::string e = place(); !e.empty()) {
            return e;
        }
        if (std::string e = relocate_all(); !e.empty()) {
            return e;
        }
        return find_entry();
    }

  private:
    // Names in the message come from the file: they are kept to one printable line.
    std::string fail(const std::string& what) const {
        return path_ + ": " + printable(what, 200, true);
    }

    // Compares by subtraction after checking offset, so no sum can overflow. For a 100-byte file,
    // offset 90 with size 10 passes and size 11 fails; offset 100 with size 0 passes.
    bool in_file(uint64_t offset, uint64_t size) const {
        return offset <= file_.size() && size <= file_.size() - offset;
    }

    std::string read_header() {
        if (file_.size() < sizeof(Elf32_Ehdr)) {
            return fail("not a 32-bit little-endian ARM relocatable ELF (too short)");
        }
        // libelf reads the private copy in place: nothing it does reaches the caller's bytes.
        // It refuses an identification whose version byte is not EV_CURRENT, which the loader,
        // like the device's, never looks at.
        copy_[EI_VERSION] = EV_CURRENT;
        // libelf requires the version to be agreed before a handle is opened, so this call has to
        // come before elf_memory.
        elf_version(EV_CURRENT);
        elf_ = elf_memory(reinterpret_cast<char*>(copy_.data()), copy_.size());
        // Class and byte order are tested on the identification bytes before the 32-bit header is
        // asked for; any failed test ends as a null header and shares the one message below.
        const char* ident =
            elf_ != nullptr && elf_kind(elf_) == ELF_K_ELF ? elf_getident(elf_, nullptr) : nullptr;
        const Elf32_Ehdr* header =
            ident != nullptr && ident[EI_CLASS] == ELFCLASS32 && ident[EI_DATA] == ELFDATA2LSB
                ? elf32_getehdr(elf_)
                : nullptr;
        if (header == nullptr || header->e_machine != EM_ARM || header->e_type != ET_REL) {
            return fail("not a 32-bit little-endian ARM relocatable ELF (ET_REL)");
        }
        std::memcpy(&ehdr_, header, sizeof ehdr_);
        size_t count = 0;
        // The file's own section count must match libelf's and its table must lie in the file,
        // since later code indexes sections_ by numbers checked against this count. A count of 0,
        // which ELF uses for extended numbering, is refused. The product is computed in 64 bits so
        // that it cannot wrap.
        if (ehdr_.e_shentsize != sizeof(Elf32_Shdr) || ehdr_.e_shnum == 0 ||
            !in_file(ehdr_.e_shoff, uint64_t{ehdr_.e_shnum} * sizeof(Elf32_Shdr)) ||
            ehdr_.e_shstrndx >= ehdr_.e_shnum || elf_getshdrnum(elf_, &count) != 0 ||
            count != ehdr_.e_shnum) {
            return fail("section header table is damaged");
        }
        return "";
    }

    std::string read_sections() {
        sections_.resize(ehdr_.e_shnum);
        for (size_t i = 0; i < sections_.size(); ++i) {
            Elf_Scn* scn = elf_getscn(elf_, i);
            const Elf32_Shdr* header = scn != nullptr ? elf32_getshdr(scn) : nullptr;
            if (header == nullptr) {
                return fail("section header table is damaged");
            }
            sections_[i].scn = scn;
            // libelf hands out the file's own header where the table lies in the file, which a
            // hostile file may leave unaligned: copied byte by byte.
            std::memcpy(&sections_[i].header, header, sizeof(Elf32_Shdr));
            const Elf32_Shdr& h = sections_[i].header;
            // A NOBITS section takes no space in the file, so its offset and size say nothing
            // about file bounds and are not tested.
            if (h.sh_type != SHT_NOBITS && !in_file(h.sh_offset, h.sh_size)) {
                return fail("section " + std::to_string(i) + " lies outside the file");
            }
        }
        const Elf32_Shdr& names = sections_[ehdr_.e_shstrndx].header;
        if (names.sh_type != SHT_STRTAB) {
            return fail("section name table is not a string table");
        }
        // A second pass, because names can be read only after the headers are stored and the name
        // table's own type and extent are known.
        for (Section& s : sections_) {
            if (!string_at(ehdr_.e_shstrndx, s.header.sh_name, s.name)) {
                return fail("a section name lies outside the section name table");
            }
        }
        // .text is counted, since exactly one is accepted. For the other three names a later
        // section replaces an earlier one, and index 0, the ELF null section, means that none was
        // found.
        int texts = 0;
        for (size_t i = 0; i < sections_.size(); ++i) {
            const std::string& n = sections_[i].name;
            if (n == ".text") {
                ++texts;
                text_ = i;
            } else if (n == ".fapmeta") {
                meta_ = i;
            } else if (n == ".symtab") {
                symtab_ = i;
            } else if (n == ".strtab") {
                strtab_ = i;
            }
        }
        if (meta_ == 0) {
            return fail("no .fapmeta section");
        }
        if (symtab_ == 0 || sections_[symtab_].header.sh_type != SHT_SYMTAB) {
            return fail("no .symtab section");
        }
        if (strtab_ == 0 || sections_[strtab_].header.sh_type != SHT_STRTAB) {
            return fail("no .strtab section");
        }
        if (texts != 1) {
            return fail(std::to_string(texts) + " sections named .text (exactly one is needed)");
        }
        if (sections_[text_].header.sh_type != SHT_PROGBITS ||
            (sections_[text_].header.sh_flags & SHF_ALLOC) == 0) {
            return fail("section .text is not allocated program code");
        }
        return "";
    }

    // The string at offset in a string table section, false when it does not lie wholly in it.
    bool string_at(size_t table, uint32_t offset, std::string& out) const {
        const Elf32_Shdr& h = sections_[table].header;
        const uint8_t* bytes = bytes_of(sections_[table]);
        // An empty table gives null bytes, so even offset 0 fails there.
        if (bytes == nullptr || offset >= h.sh_size) {
            return false;
        }
        const char* start = reinterpret_cast<const char*>(bytes + offset);
        size_t room = h.sh_size - offset;
        size_t length = strnlen(start, room);
        // No terminator was found before the table's end, so the string would run past it.
        if (length == room) {
            return false;
        }
        out.assign(start, length);
        return true;
    }

    // A section's bytes as they are in the file (in_file was checked for every section). Taken
    // from the file's image, not through the section's data, which libelf would check against
    // its type and flags (and decompress): what the device ignores changes nothing. Null for a
    // section without contents.
    const uint8_t* bytes_of(const Section& s) const {
        if (s.header.sh_type == SHT_NOBITS || s.header.sh_size == 0) {
            return nullptr;
        }
        size_t size = 0;
        const char* image = elf_rawfile(elf_, &size);
        return image != nullptr && in_file(s.header.sh_offset, s.header.sh_size)
                   ? reinterpret_cast<const uint8_t*>(image) + s.header.sh_offset
                   : nullptr;
    }

    // A section's entries (symbols, relocations), translated by libelf from the file's bytes;
    // empty when they cannot be.
    template <typename Entry>
    std::vector<Entry> entries_of(const Section& s, Elf_Type type, size_t count) const {
        const uint8_t* bytes = bytes_of(s);
        // The caller compares the returned size with count. A table with no entries therefore
        // passes as empty, while a failure with count above 0 gives a size of 0 and is seen as an
        // error.
        if (count == 0 || bytes == nullptr || s.header.sh_size != count * sizeof(Entry)) {
            return {};
        }
        std::vector<Entry> out(count);
        Elf_Data from{};
        // The cast is needed as Elf_Data has no const buffer; the translation reads from this one
        // and writes to out, which also gives the entries proper alignment whatever their offset
        // in the file.
        from.d_buf = const_cast<uint8_t*>(bytes);
        from.d_size = s.header.sh_size;
        from.d_type = type;
        from.d_version = EV_CURRENT;
        Elf_Data to = from;
        to.d_buf = out.data();
        if (elf32_xlatetom(&to, &from, ELFDATA2LSB) == nullptr) {
            return {};
        }
        return out;
    }

    std::string read_manifest() {
        const Elf32_Shdr& h = sections_[meta_].header;
        if (h.sh_type == SHT_NOBITS || h.sh_size < MANIFEST_SIZE) {
            return fail(".fapmeta: manifest is " + std::to_string(h.sh_size) + " bytes, not " +
                        std::to_string(MANIFEST_SIZE));
        }
        const uint8_t* m = bytes_of(sections_[meta_]);
        if (m == nullptr) {
            return fail(".fapmeta: the manifest cannot be read");
        }
        uint32_t magic = get32(m);
        uint32_t version = get32(m + 4);
        Manifest& out = out_.manifest;
        out.api_minor = get16(m + 8);
        out.api_major = get16(m + 10);
        out.target = get16(m + 12);
        out.stack_size = get16(m + 14);
        out.app_version = get32(m + 16);
        // The name field is 32 bytes and may fill them without a terminator, so the search is
        // bounded.
        out.name.assign(reinterpret_cast<const char*>(m + 20),
                        strnlen(reinterpret_cast<const char*>(m + 20), 32));
        // The fields above are stored before these checks, but into the package that load_package
        // discards on error, so a refused manifest does not reach the caller.
        if (magic != MANIFEST_MAGIC) {
            return fail(".fapmeta: manifest magic " + hex(magic) + " is not " +
                        hex(MANIFEST_MAGIC));
        }
        if (version != MANIFEST_VERSION) {
            return fail(".fapmeta: manifest version " + std::to_string(version) + " is not " +
                        std::to_string(MANIFEST_VERSION));
        }
        if (out.api_major != API_MAJOR) {
            return fail(".fapmeta: API " + std::to_string(out.api_major) + "." +
                        std::to_string(out.api_minor) + " is not the firmware's API major " +
                        std::to_string(API_MAJOR));
        }
        if (out.target != TARGET) {
            return fail(".fapmeta: hardware target " + std::to_string(out.target) +
                        " is not the firmware's target " + std::to_string(TARGET));
        }
        if (out.stack_size == 0) {
            return fail(".fapmeta: stack size is 0");
        }
        return "";
    }

    std::string read_symbols() {
        const Elf32_Shdr& h = sections_[symtab_].header;
        if (h.sh_entsize != sizeof(Elf32_Sym) || h.sh_size % sizeof(Elf32_Sym) != 0) {
            return fail(".symtab: entries are not ELF32 symbols");
        }
        size_t count = h.sh_size / sizeof(Elf32_Sym);
        symbols_ = entries_of<Elf32_Sym>(sections_[symtab_], ELF_T_SYM, count);
        // From here on symbols_ and names_ are parallel: index i in one is the same symbol in the
        // other, and a bad name anywhere in the table refuses the package even if no relocation
        // uses it.
        if (symbols_.size() != count) {
            return fail(".symtab: entries are not ELF32 symbols");
        }
        names_.resize(count);
        for (size_t i = 0; i < count; ++i) {
            if (!string_at(strtab_, symbols_[i].st_name, names_[i])) {
                return fail(".symtab: symbol " + std::to_string(i) +
                            "'s name lies outside .strtab");
            }
        }
        return "";
    }

    // Matches by prefix, since rfind with position 0 can find the text at the start alone. It
    // covers the ARM unwind tables, such as .ARM.exidx, and their relocations, so neither is
    // placed nor applied.
    static bool ignored(const std::string& name) {
        return name.rfind(".ARM.", 0) == 0 || name.rfind(".rel.ARM.", 0) == 0;
    }

    std::string place() {
        // .text at the base, then every other allocated section from the next page on, so that
        // the code's pages can be mapped read-only.
        uint64_t size = 0;
        // Appends one section at the next aligned offset and records it. With size at 0x2005 and
        // an alignment of 8 the section starts at 0x2008. Alignment is of the offset, so base_
        // must itself be page-aligned for guest addresses to share it; that is also why more than
        // a page is refused.
        auto put = [&](Section& s) -> std::string {
            uint32_t align = s.header.sh_addralign == 0 ? 1 : s.header.sh_addralign;
            if ((align & (align - 1)) != 0 || align > PAGE) {
                return fail("section " + s.name + ": alignment " + std::to_string(align) +
                            " is not supported");
            }
            size = (size + align - 1) & ~uint64_t{align - 1};
            // size is 64-bit, so a huge sh_size cannot wrap past the limit.
            if (size + s.header.sh_size > max_) {
                return fail("section " + s.name + " does not fit the " + std::to_string(max_) +
                            "-byte image");
            }
            s.placed = true;
            s.address = base_ + static_cast<uint32_t>(size);
            out_.sections.push_back({s.name, s.address, s.header.sh_size});
            size += s.header.sh_size;
            return "";
        };
        if (std::string e = put(sections_[text_]); !e.empty()) {
            return e;
        }
        out_.text_size = sections_[text_].header.sh_size;
        // Moves to the next page boundary: after 0x1234 bytes of code, the following section
        // starts at 0x2000. Without it, data would share the code's last page and could not have
        // its own protection.
        size = (size + PAGE - 1) & ~uint64_t{PAGE - 1};
        for (size_t i = 0; i < sections_.size(); ++i) {
            Section& s = sections_[i];
            if (i == text_ || (s.header.sh_flags & SHF_ALLOC) == 0 || ignored(s.name) ||
                s.header.sh_type == SHT_NULL) {
                continue;
            }
            // Refused because nothing here would run the constructors or destructors these arrays
            // list.
            if (s.header.sh_type == SHT_INIT_ARRAY || s.header.sh_type == SHT_FINI_ARRAY ||
                s.header.sh_type == SHT_PREINIT_ARRAY) {
                return fail("section " + s.name + ": init/fini arrays are not supported");
            }
            if (std::string e = put(s); !e.empty()) {
                return e;
            }
        }
        image_end_ = static_cast<uint32_t>(size);
        // The zero fill supplies the contents of NOBITS sections, which get room in the image but
        // are skipped by the copy below, and of the alignment gaps.
        out_.image.assign(image_end_, 0);
        for (const Section& s : sections_) {
            if (s.placed && s.header.sh_type != SHT_NOBITS && s.header.sh_size > 0) {
                const uint8_t* contents = bytes_of(s);
                if (contents == nullptr) {
                    return fail("section " + s.name + " cannot be read");
                }
                std::memcpy(out_.image.data() + (s.address - base_), contents, s.header.sh_size);
            }
        }
        return "";
    }

    // The symbol's final guest address, with the Thumb bit if st_value or the resolver carries it.
    // Results are cached by symbol index, so an import is resolved and listed once however many
    // relocations name that symbol.
    std::string symbol_address(uint32_t index, const std::string& where, uint32_t& address) {
        if (index >= symbols_.size()) {
            return fail(where + ": symbol index " + std::to_string(index) + " is outside .symtab");
        }
        auto cached = resolved_.find(index);
        if (cached != resolved_.end()) {
            address = cached->second;
            return "";
        }
        const Elf32_Sym& sym = symbols_[index];
        const std::string& name = names_[index];
        if (sym.st_shndx == SHN_UNDEF) {
            if (name.empty()) {
                return fail(where + ": relocation against the null symbol");
            }
            // The name is the whole link to the firmware: one the resolver does not know fails the
            // load here, before any guest code exists to call it.
            if (!imports_.resolve(name, address)) {
                return fail("undefined symbol " + name + " is not exported by the firmware");
            }
            out_.imports.push_back(name);
        } else if (sym.st_shndx == SHN_ABS) {
            address = sym.st_value;
        } else if (sym.st_shndx < sections_.size() && sections_[sym.st_shndx].placed) {
            address = sections_[sym.st_shndx].address + sym.st_value;
        } else {
            return fail(where + ": symbol " + (name.empty() ? std::to_string(index) : name) +
                        " is in a section that is not loaded");
        }
        resolved_[index] = address;
        return "";
    }

    // A Thumb veneer: ldr.w pc, [pc, #0] then the target's address, Thumb bit set.
    std::string veneer(uint32_t target, uint32_t& at) {
        auto found = veneers_.find(target);
        if (found != veneers_.end()) {
            at = found->second;
            return "";
        }
        // The load takes its literal from the word-aligned pc, 4 bytes after the instruction, so
        // the veneer must start on a multiple of 4 for the address to sit where the processor
        // looks.
        uint32_t offset = (static_cast<uint32_t>(out_.image.size()) + 3u) & ~3u;
        if (uint64_t{offset} + 8 > max_) {
            return fail("veneers do not fit the image");
        }
        out_.image.resize(offset + 8, 0);
        put16(out_.image.data() + offset, 0xF8DFu);
        put16(out_.image.data() + offset + 2, 0xF000u);
        put32(out_.image.data() + offset + 4, target | 1u);
        at = base_ + offset;
        veneers_[target] = at;
        ++out_.veneers;
        return "";
    }

    std::string relocate_all() {
        for (const Section& rel : sections_) {
            // Checked before the target is looked at, so a RELA section refuses the package even
            // when it applies to debug data.
            if (rel.header.sh_type == SHT_RELA) {
                return fail("section " + rel.name + ": RELA relocations are not supported");
            }
            if (rel.header.sh_type != SHT_REL || ignored(rel.name)) {
                continue;
            }
            if (rel.header.sh_info >= sections_.size()) {
                return fail("section " + rel.name + " applies to no section");
            }
            const Section& target = sections_[rel.header.sh_info];
            if (!target.placed) {
                continue; // relocations of sections that are not loaded (debug info)
            }
            if (rel.header.sh_link != symtab_) {
                return fail("section " + rel.name + " does not use .symtab");
            }
            if (rel.header.sh_entsize != sizeof(Elf32_Rel) ||
                rel.header.sh_size % sizeof(Elf32_Rel) != 0) {
                return fail("section " + rel.name + ": entries are not ELF32 relocations");
            }
            if (target.header.sh_type == SHT_NOBITS) {
                return fail("section " + rel.name + " relocates " + target.name +
                            ", which has no contents");
            }
            size_t count = rel.header.sh_size / sizeof(Elf32_Rel);
            std::vector<Elf32_Rel> entries = entries_of<Elf32_Rel>(rel, ELF_T_REL, count);
            if (entries.size() != count) {
                return fail("section " + rel.name + ": entries are not ELF32 relocations");
            }
            for (size_t i = 0; i < count; ++i) {
                if (std::string e = relocate(rel, target, entries[i]); !e.empty()) {
                    return e;
                }
            }
        }
        return "";
    }

    // Applies one entry in REL form: the addend is taken from the instruction or word being
    // patched, so each place must be relocated once and read before it is written.
    std::string relocate(const Section& rel, const Section& target, const Elf32_Rel& r) {
        uint32_t type = ELF32_R_TYPE(r.r_info);
        const std::string where = "section " + rel.name;
        switch (type) {
        case R_ARM_ABS32:
        case R_ARM_TARGET1:
        case R_ARM_THM_PC22:
        case R_ARM_CALL:
        case R_ARM_THM_JUMP24:
        case R_ARM_THM_MOVW_ABS_NC:
        case R_ARM_THM_MOVT_ABS:
            break;
        default:
            return fail(where + ": relocation " + type_text(type) + " is not supported");
        }
        // All accepted types patch four bytes. The sum is 64-bit, so an offset of 0xFFFFFFFE
        // cannot wrap and pass.
        if (uint64_t{r.r_offset} + 4 > target.header.sh_size || (r.r_offset & 1u) != 0) {
            return fail(where + ": relocation offset " + hex(r.r_offset) + " is outside section " +
                        target.name);
        }
        uint32_t s;
        if (std::string e = symbol_address(ELF32_R_SYM(r.r_info), where, s); !e.empty()) {
            return e;
        }
        uint32_t p = target.address + r.r_offset;
        uint8_t* at = out_.image.data() + (p - base_);
        switch (type) {
        case R_ARM_ABS32:
        case R_ARM_TARGET1:
            put32(at, s + get32(at));
            return "";
        case R_ARM_THM_MOVW_ABS_NC:
        case R_ARM_THM_MOVT_ABS: {
            // Both halves of a pair hold the addend as a signed 16-bit value, and each computes
            // the full sum so that a carry or borrow reaches the upper half. With s = 0x20010008
            // and an addend of 0xFFF0 (-16), the value is 0x2000FFF8: MOVW gets 0xFFF8 and MOVT
            // 0x2000, not 0x2001.
            uint32_t a = thumb_mov_imm(get16(at), get16(at + 2));
            uint32_t value =
                s + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a)));
            thumb_mov_encode(at, type == R_ARM_THM_MOVT_ABS ? value >> 16 : value & 0xFFFFu);
            return "";
        }
        case R_ARM_THM_PC22:
        case R_ARM_THM_JUMP24: {
            int32_t a = thumb_branch_offset(get16(at), get16(at + 2));
            uint32_t destination = (s + static_cast<uint32_t>(a) + 4u) & ~1u; // the addend holds -4
            // Thumb branches count from the instruction's address plus 4. A call at 0x20001010 to
            // s = 0x20001101 with addend -4 has destination 0x20001100 and offset 0xEC.
            int64_t offset = int64_t{destination} - int64_t{p} - 4;
            // An image at IMAGE_BASE is about 256 MiB from the stub page, so a direct branch to an
            // address there needs a veneer. The offset to the veneer is not tested again, which
            // relies on max_ staying below the 16 MiB reach.
            if (!fits_thumb_branch(offset)) {
                uint32_t v = 0;
                if (std::string e = veneer(destination | (s & 1u), v); !e.empty()) {
                    return e;
                }
                at = out_.image.data() + (p - base_); // the image may have moved
                offset = int64_t{v} - int64_t{p} - 4;
            }
            if (type == R_ARM_THM_PC22) {
                // The destination is Thumb code: make the instruction BL, not BLX.
                put16(at + 2, get16(at + 2) | 0x1000u);
            }
            thumb_branch_encode(at, static_cast<int32_t>(offset));
            return "";
        }
        case R_ARM_CALL: {
            uint32_t word = get32(at);
            // Shifting left by 8 puts the sign in bit 31, and the arithmetic shift right by 6
            // leaves the word count times 4: 0xFFFFFE becomes -8, which cancels the 8 added below
            // for the ARM pc.
            int32_t a = static_cast<int32_t>((word & 0x00FFFFFFu) << 8) >> 6;
            uint32_t destination = s + static_cast<uint32_t>(a) + 8u;
            int64_t offset = int64_t{destination & ~1u} - int64_t{p} - 8;
            if (!fits_arm_branch(offset)) {
                return fail(where + ": R_ARM_CALL at " + hex(r.r_offset) + " cannot reach " +
                            hex(destination));
            }
            uint32_t imm = (static_cast<uint32_t>(offset) >> 2) & 0x00FFFFFFu;
            // Bit 0 of the destination marks Thumb code. For a call at 0x20001000 to 0x20001107
            // the offset is 0xFE, imm is 0x3F and the halfword bit is set, giving 0xFB00003F.
            if ((destination & 1u) != 0) {
                // BLX to Thumb code; bit 24 carries the halfword.
                put32(at, 0xFA000000u | ((static_cast<uint32_t>(offset) & 2u) << 23) | imm);
            } else {
                put32(at, (word & 0xFF000000u) | imm);
            }
            return "";
        }
        default:
            return "";
        }
    }

    std::string find_entry() {
        // e_entry is used as an offset into .text, which place() put at base_. An empty .text
        // fails here, since no offset is below 0.
        if (ehdr_.e_entry >= out_.text_size) {
            return fail("entry " + hex(ehdr_.e_entry) + " lies outside .text");
        }
        out_.entry = (base_ + ehdr_.e_entry) | 1u;
        for (size_t i = 0; i < symbols_.size(); ++i) {
            const Elf32_Sym& sym = symbols_[i];
            if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx >= sections_.size() ||
                !sections_[sym.st_shndx].placed) {
                continue;
            }
            // Addresses are stored without the Thumb bit, the form function_at compares with.
            // Symbols of sections that were not placed are skipped, as they have no address.
            out_.functions.push_back(
                {names_[i], (sections_[sym.st_shndx].address + sym.st_value) & ~1u, sym.st_size});
        }
        out_.base = base_;
        return "";
    }

    std::span<const uint8_t> file_;
    const std::string& path_;
    uint32_t base_;
    uint32_t max_;
    const ImportResolver& imports_;
    Package& out_;
    std::vector<uint8_t> copy_; // what libelf reads
    Elf* elf_ = nullptr;
    Elf32_Ehdr ehdr_{};
    std::vector<Section> sections_;
    size_t text_ = 0;
    size_t meta_ = 0;
    size_t symtab_ = 0;
    size_t strtab_ = 0;
    std::vector<Elf32_Sym> symbols_;
    std::vector<std::string> names_;
    std::map<uint32_t, uint32_t> resolved_;
    std::map<uint32_t, uint32_t> veneers_;
    uint32_t image_end_ = 0;
};

} // namespace

// The package is built in a local and moved out on success, so after a failure out is an empty
// Package rather than a half-filled one or the caller's previous contents.
std::string load_package(std::span<const uint8_t> file, const std::string& path, uint32_t base,
                         uint32_t max_size, const ImportResolver& imports, Package& out) {
    out = Package{};
    Package loaded;
    std::string error = Loader(file, path, base, max_size, imports, loaded).run();
    if (error.empty()) {
        out = std::move(loaded);
    }
    return error;
}

// Clears the Thumb bit, so a return address or function pointer can be passed as it is: 0x20001013
// in a function at 0x20001000 of size 0x20 gives its name with "+0x12". The first match in symbol
// table order wins; an address in no function gives an empty string.
std::string function_at(const Package& package, uint32_t address) {
    address &= ~1u;
    for (const FunctionSymbol& f : package.functions) {
        // A symbol without a size is treated as one byte long, so it matches at its own address
        // and does not claim the code after it.
        if (address >= f.address && address < f.address + (f.size == 0 ? 1 : f.size)) {
            char text[24];
            std::snprintf(text, sizeof text, "+0x%x", address - f.address);
            return f.name + text;
        }
    }
    return "";
}

} // namespace sim::fap
