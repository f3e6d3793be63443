// Broken packages made from a real one: the tests read dist/<app>.fap, change a few bytes in
// place (a manifest field, a relocation's type, a symbol's name, a function's first
// instructions) and write the result where the runner or the loader can read it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fap_test {

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A package's bytes with just enough ELF reading to find what a fixture changes.
class PackageBytes {
  public:
    explicit PackageBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::vector<uint8_t>& bytes() { return bytes_; }
    Elf32_Ehdr* header() { return reinterpret_cast<Elf32_Ehdr*>(bytes_.data()); }

    Elf32_Shdr* section(const std::string& name) {
        Elf32_Ehdr* h = header();
        auto* sections = reinterpret_cast<Elf32_Shdr*>(bytes_.data() + h->e_shoff);
        const char* names =
            reinterpret_cast<const char*>(bytes_.data() + sections[h->e_shstrndx].sh_offset);
        for (unsigned i = 0; i < h->e_shnum; ++i) {
            if (name == names + sections[i].sh_name) {
                return &sections[i];
            }
        }
        return nullptr;
    }

    char* section_name(const std::string& name) {
        Elf32_Ehdr* h = header();
        auto* sections = reinterpret_cast<Elf32_Shdr*>(bytes_.data() + h->e_shoff);
        char* names = reinterpret_cast<char*>(bytes_.data() + sections[h->e_shstrndx].sh_offset);
        Elf32_Shdr* s = section(name);
        return s == nullptr ? nullptr : names + s->sh_name;
    }

    uint8_t* manifest() { return bytes_.data() + section(".fapmeta")->sh_offset; }

    Elf32_Sym* symbol(const std::string& name) {
        Elf32_Shdr* symtab = section(".symtab");
        Elf32_Shdr* strtab = section(".strtab");
        auto* symbols = reinterpret_cast<Elf32_Sym*>(bytes_.data() + symtab->sh_offset);
        for (size_t i = 0; i < symtab->sh_size / sizeof(Elf32_Sym); ++i) {
            if (name == reinterpret_cast<const char*>(bytes_.data() + strtab->sh_offset +
                                                      symbols[i].st_name)) {
                return &symbols[i];
            }
        }
        return nullptr;
    }

    char* symbol_name(const std::string& name) {
        Elf32_Sym* sym = symbol(name);
        return sym == nullptr ? nullptr
                              : reinterpret_cast<char*>(
                                    bytes_.data() + section(".strtab")->sh_offset + sym->st_name);
    }

    Elf32_Rel* first_relocation(const std::string& section_name) {
        return reinterpret_cast<Elf32_Rel*>(bytes_.data() + section(section_name)->sh_offset);
    }

    // Overwrites the start of a function in .text with Thumb halfwords.
    void patch_function(const std::string& function, const std::vector<uint16_t>& code) {
        uint32_t offset = section(".text")->sh_offset + (symbol(function)->st_value & ~1u);
        std::memcpy(bytes_.data() + offset, code.data(), code.size() * 2);
    }

    // The file offset of the first occurrence of the halfwords in the function's code, 0 if none.
    size_t find_in_function(const std::string& function, const std::vector<uint16_t>& code) {
        Elf32_Sym* sym = symbol(function);
        size_t start = section(".text")->sh_offset + (sym->st_value & ~1u);
        for (size_t at = start; at + code.size() * 2 <= start + sym->st_size; at += 2) {
            if (std::memcmp(bytes_.data() + at, code.data(), code.size() * 2) == 0) {
                return at;
            }
        }
        return 0;
    }

    // Points every relocation of .rel.text against symbol `from` at symbol `to` instead.
    void retarget_relocations(const std::string& from, const std::string& to) {
        Elf32_Shdr* symtab = section(".symtab");
        auto* symbols = reinterpret_cast<Elf32_Sym*>(bytes_.data() + symtab->sh_offset);
        auto index = [&](const std::string& name) {
            Elf32_Sym* sym = symbol(name);
            if (sym == nullptr) {
                std::abort(); // the fixture names a symbol the package lacks
            }
            return static_cast<uint32_t>(sym - symbols);
        };
        uint32_t old_index = index(from);
        uint32_t new_index = index(to);
        Elf32_Shdr* rel = section(".rel.text");
        auto* entries = reinterpret_cast<Elf32_Rel*>(bytes_.data() + rel->sh_offset);
        for (size_t i = 0; i < rel->sh_size / sizeof(Elf32_Rel); ++i) {
            if (ELF32_R_SYM(entries[i].r_info) == old_index) {
                entries[i].r_info = ELF32_R_INFO(new_index, ELF32_R_TYPE(entries[i].r_info));
            }
        }
    }

    void patch_at(size_t offset, uint16_t halfword) {
        std::memcpy(bytes_.data() + offset, &halfword, 2);
    }

  private:
    std::vector<uint8_t> bytes_;
};

} // namespace fap_test
