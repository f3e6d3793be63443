// Builds the firmware's page as an ELF file (see gdb_firmware_elf.h). Its .text is NOBITS: the
// debugger reads the page's bytes from the target; the file carries only names and frames.
#include "sim/fap/gdb_firmware_elf.h"

#include <elf.h>

#include <cstring>
#include <string>

#include "sim/fap/bridge.h"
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

void align4(std::vector<char>& bytes) {
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
}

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

std::vector<char> firmware_elf(uint32_t e_flags) {
    const std::vector<Export>& exports = firmware_exports();
    std::vector<char> strings(1, '\0');
    std::vector<char> symbols(sizeof(Elf32_Sym), '\0'); // the null symbol
    auto add_symbol = [&](const std::string& name, uint32_t offset, uint32_t size) {
        Elf32_Sym sym{};
        sym.st_name = static_cast<uint32_t>(strings.size());
        sym.st_value = offset | 1u; // Thumb
        sym.st_size = size;
        sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        sym.st_shndx = 1;
        append(strings, name.c_str(), name.size() + 1);
        append(symbols, &sym, sizeof sym);
    };
    for (size_t i = 0; i < exports.size() && 4 * (i + 1) <= RETURN_ADDRESS - 2 - STUB_BASE; ++i) {
        if (exports[i].handler != nullptr) {
            add_symbol(exports[i].name, 4 * static_cast<uint32_t>(i), 4);
        }
    }
    add_symbol("firmware", RETURN_ADDRESS - 2 - STUB_BASE, 6);
    std::vector<char> frame = frames(4 * static_cast<uint32_t>(exports.size()));
    const char names[] = "\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab";
    std::vector<char> section_names(names, names + sizeof names);

    std::vector<char> bytes(sizeof(Elf32_Ehdr), '\0');
    Elf32_Shdr headers[6] = {};
    auto place = [&](Elf32_Shdr& h, const std::vector<char>& data) {
        align4(bytes);
        h.sh_offset = static_cast<uint32_t>(bytes.size());
        h.sh_size = static_cast<uint32_t>(data.size());
        append(bytes, data.data(), data.size());
    };
    headers[1] = {1, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, STUB_PAGE_SIZE, 0, 0, 4, 0};
    headers[2] = {7, SHT_PROGBITS, 0, 0, 0, 0, 0, 0, 4, 0};
    place(headers[2], frame);
    headers[3] = {20, SHT_SYMTAB, 0, 0, 0, 0, 4, 1, 4, sizeof(Elf32_Sym)};
    place(headers[3], symbols);
    headers[4] = {28, SHT_STRTAB, 0, 0, 0, 0, 0, 0, 1, 0};
    place(headers[4], strings);
    headers[5] = {36, SHT_STRTAB, 0, 0, 0, 0, 0, 0, 1, 0};
    place(headers[5], section_names);
    headers[1].sh_offset = headers[2].sh_offset;
    align4(bytes);

    Elf32_Ehdr ehdr{};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS32;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_type = ET_DYN;
    ehdr.e_machine = EM_ARM;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_flags = e_flags;
    ehdr.e_ehsize = sizeof(Elf32_Ehdr);
    ehdr.e_shentsize = sizeof(Elf32_Shdr);
    ehdr.e_shnum = 6;
    ehdr.e_shstrndx = 5;
    ehdr.e_shoff = static_cast<uint32_t>(bytes.size());
    append(bytes, headers, sizeof headers);
    std::memcpy(bytes.data(), &ehdr, sizeof ehdr);
    return bytes;
}

} // namespace sim::fap::gdb
