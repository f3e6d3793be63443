// Builds the firmware's page as an ELF file with libelf (see gdb_firmware_elf.h). Its .text is
// NOBITS: the debugger reads the page's bytes from the target; the file carries only names and
// frames.
#include "sim/fap/gdb_firmware_elf.h"

#include <elf.h>
#include <libelf.h>

#include <cstring>
#include <iterator>
#include <string>

#include "sim/fap/bridge.h"
#include "sim/fap/elf_in_memory.h"
#include "sim/fap/guest_memory.h"

namespace sim::fap::gdb {
namespace {

// Grows the vector and copies in, rather than insert() with a pointer range: GCC 12 at -O2
// reports that insert's inlined move as out of bounds (-Warray-bounds), failing the Release
// build.
void append(std::vector<char>& bytes, const void* data, size_t size) {
    size_t at = bytes.size();
    bytes.resize(at + size);
    if (size != 0) {
        std::memcpy(bytes.data() + at, data, size);
    }
}

// The sections by index, and their names.
constexpr size_t TEXT = 1;
constexpr size_t STRTAB = 4;
constexpr size_t SHSTRTAB = 5;
constexpr char SECTION_NAMES[] = "\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab";

// Call frame information, addresses from the page's start: a stub returns with bx lr (the
// caller's pc is lr, its sp the stub's), and the return point has no caller, so a backtrace
// ends there.
std::vector<char> frames(uint32_t stubs_size) {
    std::vector<char> out;
    // Length 12, CIE id, version 1, no augmentation, code alignment 2, data alignment -4,
    // return address in r14; the CFA is sp + 0.
    const uint8_t cie[] = {12, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 2, 0x7c, 14, 0x0c, 13, 0};
    append(out, cie, sizeof cie);
    auto fde = [&](uint32_t start, uint32_t size, bool outermost) {
        uint32_t words[4] = {outermost ? 16u : 12u, 0, start, size};
        append(out, words, sizeof words);
        if (outermost) {
            const uint8_t undefined_lr[] = {0x07, 14, 0, 0}; // DW_CFA_undefined r14, two nops
            append(out, undefined_lr, sizeof undefined_lr);
        }
    };
    fde(0, stubs_size, false);
    fde(RETURN_ADDRESS - 2 - STUB_BASE, 6, true);
    return out;
}

} // namespace

std::string firmware_elf(uint32_t e_flags, std::vector<char>& out) {
    const std::vector<Export>& exports = firmware_exports();
    std::vector<char> strings(1, '\0');
    std::vector<Elf32_Sym> symbols(1); // the null symbol
    auto add_symbol = [&](const std::string& name, uint32_t offset, uint32_t size) {
        Elf32_Sym sym{};
        sym.st_name = static_cast<uint32_t>(strings.size());
        sym.st_value = offset | 1u; // Thumb
        sym.st_size = size;
        sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        sym.st_shndx = TEXT;
        strings.insert(strings.end(), name.begin(), name.end());
        strings.push_back('\0');
        symbols.push_back(sym);
    };
    for (size_t i = 0; i < exports.size() && 4 * (i + 1) <= RETURN_ADDRESS - 2 - STUB_BASE; ++i) {
        if (exports[i].handler != nullptr) {
            add_symbol(exports[i].name, 4 * static_cast<uint32_t>(i), 4);
        }
    }
    add_symbol("firmware", RETURN_ADDRESS - 2 - STUB_BASE, 6);
    std::vector<char> frame = frames(4 * static_cast<uint32_t>(exports.size()));
    std::vector<char> section_names(std::begin(SECTION_NAMES), std::end(SECTION_NAMES));

    return make_elf(out, [&](Elf* elf) -> std::string {
        Elf32_Ehdr* ehdr = elf32_newehdr(elf);
        if (ehdr == nullptr) {
            return "cannot make the firmware library's header";
        }
        ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
        ehdr->e_type = ET_DYN;
        ehdr->e_machine = EM_ARM;
        ehdr->e_version = EV_CURRENT;
        ehdr->e_flags = e_flags;
        // The sections in their index order (TEXT first), each with its data: .text's has no
        // bytes, only the page's size, as libelf sizes a NOBITS section by its data.
        auto add = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t align, void* data,
                       size_t data_size, Elf_Type data_type, Elf32_Shdr** made) -> bool {
            Elf_Scn* scn = elf_newscn(elf);
            Elf32_Shdr* h = scn != nullptr ? elf32_getshdr(scn) : nullptr;
            Elf_Data* d = scn != nullptr ? elf_newdata(scn) : nullptr;
            if (h == nullptr || d == nullptr) {
                return false;
            }
            h->sh_name = name;
            h->sh_type = type;
            h->sh_flags = flags;
            h->sh_addralign = align;
            d->d_buf = data;
            d->d_size = data_size;
            d->d_type = data_type;
            d->d_align = align;
            if (made != nullptr) {
                *made = h;
            }
            return true;
        };
        Elf32_Shdr* symtab = nullptr;
        if (!add(1, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 4, nullptr, STUB_PAGE_SIZE, ELF_T_BYTE,
                 nullptr) ||
            !add(7, SHT_PROGBITS, 0, 4, frame.data(), frame.size(), ELF_T_BYTE, nullptr) ||
            !add(20, SHT_SYMTAB, 0, 4, symbols.data(), symbols.size() * sizeof(Elf32_Sym),
                 ELF_T_SYM, &symtab) ||
            !add(28, SHT_STRTAB, 0, 1, strings.data(), strings.size(), ELF_T_BYTE, nullptr) ||
            !add(36, SHT_STRTAB, 0, 1, section_names.data(), section_names.size(), ELF_T_BYTE,
                 nullptr)) {
            return std::string("cannot add the firmware library's sections (libelf: ") +
                   elf_errmsg(-1) + ")";
        }
        symtab->sh_link = STRTAB;
        symtab->sh_info = 1; // the first global symbol
        symtab->sh_entsize = sizeof(Elf32_Sym);
        ehdr->e_shstrndx = SHSTRTAB;
        return "";
    });
}

} // namespace sim::fap::gdb
