// The loader against the real packages and against broken copies of them: what it places,
// binds and patches, and the one line with which it refuses each kind of bad package. Also
// that every name of the platform contract has a bridge and the bridge nothing more.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "sim/fap/bridge.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/package.h"
#include "sim/fap/tests/fixtures.h"

namespace {

using fap_test::PackageBytes;
using sim::fap::Package;

// Imports resolve to fake stubs at the firmware's stub page, except names it lacks.
class TableResolver : public sim::fap::ImportResolver {
  public:
    // Gives each export a four-byte slot by its index in the table, with bit 0 set to mark Thumb
    // code: index 3 becomes STUB_BASE + 13. Data exports get such a slot too, since only the name
    // is looked at. An unknown name returns false and leaves address as it was.
    bool resolve(const std::string& name, uint32_t& address) const override {
        const auto& table = sim::fap::firmware_exports();
        for (size_t i = 0; i < table.size(); ++i) {
            if (name == table[i].name) {
                address = (sim::fap::STUB_BASE + 4 * static_cast<uint32_t>(i)) | 1u;
                return true;
            }
        }
        return false;
    }
};

std::vector<uint8_t> package_bytes(const std::string& app) {
    return fap_test::read_bytes(std::string(FAP_DIR) + "/" + app + ".fap");
}

// Returns the loader's error line, or an empty string on success. The bytes are passed by value,
// so a test can still read its own copy as the file had it. The name "pkg.fap" is what the
// expected messages below begin with.
std::string load(std::vector<uint8_t> bytes, Package& package) {
    TableResolver resolver;
    return sim::fap::load_package(bytes, "pkg.fap", sim::fap::IMAGE_BASE, sim::fap::IMAGE_MAX,
                                  resolver, package);
}

// Takes a guest address, not an offset, and does no bounds check: the address must lie at least
// four bytes before the image's end. The memcpy avoids an unaligned read from the byte vector.
uint32_t word_at(const Package& p, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, p.image.data() + (address - p.base), 4);
    return value;
}

TEST(Loader, PlacesBindsAndRelocatesTheRealPackages) {
    for (const char* app : {"vellano", "corvash"}) {
        SCOPED_TRACE(app);
        std::vector<uint8_t> bytes = package_bytes(app);
        ASSERT_FALSE(bytes.empty()) << "make fap builds dist/" << app << ".fap";
        PackageBytes original(bytes);
        Package p;
        ASSERT_EQ(load(bytes, p), "");
        EXPECT_EQ(p.manifest.api_major, 24);
        EXPECT_EQ(p.manifest.target, 7);
        EXPECT_EQ(p.manifest.stack_size, 2048);
        EXPECT_EQ(p.text_size, original.section(".text")->sh_size);
        // In a relocatable file e_entry is an offset, here into .text, which sits at the image's
        // base. Bit 0 marks the entry as Thumb code.
        EXPECT_EQ(p.entry, (p.base + original.header()->e_entry) | 1u);
        EXPECT_EQ(sim::fap::function_at(p, p.entry), std::string(app) + "_app+0x0");
        // Every ABS32 word of .text now holds its symbol's final address plus the addend.
        Elf32_Shdr* rel = original.section(".rel.text");
        // The relocation table is read from the file's bytes and the patched words from the loaded
        // image. Each r_offset counts from the start of .text, so adding p.base finds the word.
        auto* entries = reinterpret_cast<Elf32_Rel*>(bytes.data() + rel->sh_offset);
        std::set<uint32_t> targets;
        for (size_t i = 0; i < rel->sh_size / sizeof(Elf32_Rel); ++i) {
            // Only this type leaves a plain address in a word; the branch and move types spread it
            // over instruction bits.
            if (ELF32_R_TYPE(entries[i].r_info) == R_ARM_ABS32) {
                targets.insert(word_at(p, p.base + entries[i].r_offset));
            }
        }
        // A word that was left unpatched would still hold a small offset, which falls in none of
        // these three ranges.
        for (uint32_t target : targets) {
            bool in_image = target >= p.base && target < p.base + p.image.size();
            bool stub = target >= sim::fap::STUB_BASE && target < sim::fap::RETURN_ADDRESS;
            bool data = target >= sim::fap::FIRMWARE_DATA_BASE && target < sim::fap::IMAGE_BASE;
            EXPECT_TRUE(in_image || stub || data) << std::hex << target;
        }
        EXPECT_GE(p.imports.size(), 20u);
    }
}

TEST(Loader, ABranchThatCannotReachItsImportGoesThroughAVeneer) {
    // Corvash calls the crash function with a BL; the stubs lie 256 MiB away.
    Package p;
    ASSERT_EQ(load(package_bytes("corvash"), p), "");
    ASSERT_EQ(p.veneers, 1u);
    // A veneer is eight bytes, a four-byte load and the address it loads. With just one veneer, it
    // is the last thing in the image.
    uint32_t veneer = p.base + static_cast<uint32_t>(p.image.size()) - 8;
    // The word is little-endian, so the halfword 0xF8DF comes first in memory. Thumb code reads pc
    // as the instruction's address plus 4, so the load takes the word right behind it.
    EXPECT_EQ(word_at(p, veneer), 0xF000F8DFu); // ldr.w pc, [pc, #0]
    uint32_t crash = 0;
    TableResolver().resolve("__furi_crash", crash);
    // The stored address keeps its Thumb bit: loading pc from memory takes the instruction set
    // from bit 0.
    EXPECT_EQ(word_at(p, veneer + 4), crash);
}

// Bytes the device's loader never looks at: the identification's version, and section flags a
// reader of the sections' data would act on (a "compressed" symbol or string table). The
// package loads as if they were not there.
TEST(Loader, IgnoresWhatTheDeviceIgnores) {
    PackageBytes changed(package_bytes("vellano"));
    changed.bytes()[EI_VERSION] = 0;
    for (const char* name : {".symtab", ".strtab", ".shstrtab", ".rel.text"}) {
        // Only the flag is set and the data stays uncompressed, so a reader that acted on it would
        // misread the tables.
        changed.section(name)->sh_flags |= SHF_COMPRESSED;
    }
    Package original;
    Package p;
    ASSERT_EQ(load(package_bytes("vellano"), original), "");
    ASSERT_EQ(load(changed.bytes(), p), "");
    EXPECT_EQ(p.image, original.image);
    EXPECT_EQ(p.imports, original.imports);
    EXPECT_EQ(p.entry, original.entry);
}

TEST(Loader, RefusesBrokenPackagesWithOneLineNamingTheProblem) {
    struct Case {
        const char* name;
        std::function<void(PackageBytes&)> damage;
        std::string expected;
    };
    // The renames overwrite names in place, so offsets into the string tables stay valid;
    // ".text\0" brings its own terminator because it is shorter than ".rodata". The manifest is
    // little-endian: flipping bit 0 of its first byte turns 0x48 into 0x49, the end of the magic
    // in the message.
    const Case cases[] = {
        {"NotElf", [](PackageBytes& p) { p.bytes()[1] = 'X'; },
         "pkg.fap: not a 32-bit little-endian ARM relocatable ELF (ET_REL)"},
        {"Executable", [](PackageBytes& p) { p.header()->e_type = ET_EXEC; },
         "pkg.fap: not a 32-bit little-endian ARM relocatable ELF (ET_REL)"},
        {"Truncated", [](PackageBytes& p) { p.bytes().resize(p.bytes().size() / 2); },
         "pkg.fap: section header table is damaged"},
        {"NoManifest",
         [](PackageBytes& p) { std::memcpy(p.section_name(".fapmeta"), ".fapmeX", 7); },
         "pkg.fap: no .fapmeta section"},
        {"NoSymtab", [](PackageBytes& p) { std::memcpy(p.section_name(".symtab"), ".symtaX", 7); },
         "pkg.fap: no .symtab section"},
        {"TwoTexts", [](PackageBytes& p) { std::memcpy(p.section_name(".rodata"), ".text\0", 6); },
         "pkg.fap: 2 sections named .text (exactly one is needed)"},
        {"BadMagic", [](PackageBytes& p) { p.manifest()[0] ^= 1; },
         "pkg.fap: .fapmeta: manifest magic 0x52474449 is not 0x52474448"},
        {"BadVersion", [](PackageBytes& p) { p.manifest()[4] = 2; },
         "pkg.fap: .fapmeta: manifest version 2 is not 1"},
        {"ApiMajor", [](PackageBytes& p) { p.manifest()[10] = 25; },
         "pkg.fap: .fapmeta: API 25.0 is not the firmware's API major 24"},
        {"Target", [](PackageBytes& p) { p.manifest()[12] = 8; },
         "pkg.fap: .fapmeta: hardware target 8 is not the firmware's target 7"},
        {"UnsupportedRelocation",
         [](PackageBytes& p) {
             // The symbol index is kept and only the type changes, so the type alone can cause the
             // refusal.
             Elf32_Rel* r = p.first_relocation(".rel.text");
             r->r_info = ELF32_R_INFO(ELF32_R_SYM(r->r_info), R_ARM_REL32);
         },
         "pkg.fap: section .rel.text: relocation R_ARM_REL32 (3) is not supported"},
        {"OffsetOutsideSection",
         [](PackageBytes& p) { p.first_relocation(".rel.text")->r_offset = 0x10000; },
         "pkg.fap: section .rel.text: relocation offset 0x10000 is outside section .text"},
        {"ExtraImport",
         [](PackageBytes& p) {
             // Eleven bytes replace "furi_string" and leave "_alloc" standing, which gives the
             // name in the message.
             std::memcpy(p.symbol_name("furi_string_alloc"), "furi_strang", 11);
         },
         "pkg.fap: undefined symbol furi_strang_alloc is not exported by the firmware"},
        {"EntryOutsideText", [](PackageBytes& p) { p.header()->e_entry = 0x100000; },
         "pkg.fap: entry 0x100000 lies outside .text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so no damage carries over to the next.
        PackageBytes bytes(package_bytes("vellano"));
        c.damage(bytes);
        Package p;
        EXPECT_EQ(load(bytes.bytes(), p), c.expected);
        // A refusal must not leave a half-loaded image behind.
        EXPECT_TRUE(p.image.empty());
    }
}

// A 32-bit Thumb instruction is two halfwords with the upper one first in memory, so the decoders
// below read it in halves and not as one word.
uint16_t half_at(const Package& p, uint32_t address) {
    uint16_t value;
    std::memcpy(&value, p.image.data() + (address - p.base), 2);
    return value;
}

// imm16 of a Thumb-2 MOVW/MOVT at address.
uint32_t mov_immediate(const Package& p, uint32_t address) {
    // The immediate lies in four pieces: imm4 and i in the upper halfword, imm3 and imm8 in the
    // lower. For 0xF241 0x2034 they are 1, 0, 2 and 0x34, which make 0x1234.
    uint32_t upper = half_at(p, address);
    uint32_t lower = half_at(p, address + 2);
    return ((upper & 0xFu) << 12) | (((upper >> 10) & 1u) << 11) | (((lower >> 12) & 7u) << 8) |
           (lower & 0xFFu);
}

// Destination of a Thumb-2 BL or B.W at address.
uint32_t branch_destination(const Package& p, uint32_t address) {
    uint32_t upper = half_at(p, address);
    uint32_t lower = half_at(p, address + 2);
    uint32_t s = (upper >> 10) & 1u;
    // The two high offset bits are stored combined with the sign: I = NOT(J XOR S).
    uint32_t i1 = ~(((lower >> 13) & 1u) ^ s) & 1u;
    uint32_t i2 = ~(((lower >> 11) & 1u) ^ s) & 1u;
    uint32_t offset =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3FFu) << 12) | ((lower & 0x7FFu) << 1);
    // Extends the 25-bit offset's sign to 32 bits, so that the unsigned sum below wraps to a lower
    // address. For 0xF7FF 0xFFFE the offset becomes 0xFFFFFFFC, or -4, and the branch leads to
    // itself.
    if (s != 0) {
        offset |= 0xFE000000u;
    }
    return address + 4 + offset;
}

TEST(Loader, AppliesEveryRelocationTypeItSupports) {
    // The fixture's layout: see fixtures/relocations.s.
    Package p;
    ASSERT_EQ(load(fap_test::read_bytes(RELOCATIONS_FAP), p), "");
    uint32_t text = p.base;
    uint32_t string_alloc = 0;
    uint32_t record_open = 0;
    uint32_t record_close = 0;
    TableResolver resolver;
    resolver.resolve("furi_string_alloc", string_alloc);
    resolver.resolve("furi_record_open", record_open);
    resolver.resolve("furi_record_close", record_close);
    // Returns 0 for a section that was not placed; for .rodata the range check below then fails.
    auto section = [&](const char* name) {
        for (const sim::fap::PlacedSection& placed : p.sections) {
            if (placed.name == name) {
                return placed.address;
            }
        }
        return 0u;
    };
    uint32_t table = section(".rodata");
    ASSERT_GE(table, p.base + 0x1000) << ".text has its pages to itself";
    uint32_t helper = text + 0x24;

    // MOVW carries the low half of the address and MOVT the high half, Thumb bit included.
    EXPECT_EQ(mov_immediate(p, text + 0x0) | (mov_immediate(p, text + 0x4) << 16), string_alloc);
    EXPECT_EQ(mov_immediate(p, text + 0x8) | (mov_immediate(p, text + 0xC) << 16), table + 4);
    EXPECT_EQ(branch_destination(p, text + 0x10), helper);
    // The mask leaves out bit 13, which belongs to the offset. The other three bits tell BL
    // (0xD000) from B.W (0x9000).
    EXPECT_EQ(half_at(p, text + 0x12) & 0xD000u, 0xD000u) << "BL";
    // Both branches aim at imports out of their reach, so each must land on a veneer behind .text
    // that holds its own import's address.
    for (uint32_t at : {text + 0x14u, text + 0x18u}) {
        uint32_t veneer = branch_destination(p, at);
        EXPECT_GE(veneer, p.base + p.text_size);
        EXPECT_EQ(word_at(p, veneer), 0xF000F8DFu);
        EXPECT_EQ(word_at(p, veneer + 4), at == text + 0x14 ? record_close : record_open);
    }
    EXPECT_EQ(half_at(p, text + 0x1A) & 0xD000u, 0x9000u) << "B.W stays B.W";
    // The branch to the helper is in reach, and the moves and data words hold full addresses, so
    // none of them adds a veneer.
    EXPECT_EQ(p.veneers, 2u);
    EXPECT_EQ(word_at(p, text + 0x1C), record_close);
    EXPECT_EQ(word_at(p, text + 0x20), table);
    // ARM BL to Thumb code becomes BLX with the halfword bit: (helper - (pc + 8)) / 4.
    uint32_t blx = word_at(p, text + 0x28);
    // The top seven bits are BLX's fixed pattern; bit 24 below them is the halfword bit.
    EXPECT_EQ(blx >> 25, 0x7Du);
    // Shifting left by 8 and back by 6 extends the 24-bit field's sign and multiplies it by 4. The
    // helper lies at 0x24 and pc reads as 0x30, so the field is 0xFFFFFD and the offset -12.
    int32_t offset = static_cast<int32_t>((blx & 0x00FFFFFFu) << 8) >> 6;
    // Moves bit 24 down to bit 1, where it adds the two bytes that a multiple of 4 cannot express.
    offset |= static_cast<int32_t>((blx >> 23) & 2u);
    EXPECT_EQ(text + 0x28 + 8 + static_cast<uint32_t>(offset), helper);
    // .data holds a pointer to the entry, Thumb bit set.
    EXPECT_EQ(word_at(p, section(".data")), p.entry);
    EXPECT_EQ(p.entry, text | 1u);
    EXPECT_EQ(p.manifest.name, "Relocations");
    EXPECT_EQ(p.manifest.stack_size, 1024);
}

// Takes each line up to its first space, or whole if it has none, and skips empty lines and those
// starting with '#'. A file that cannot be opened gives an empty set.
std::set<std::string> contract_names() {
    std::ifstream in(CONTRACT_FILE);
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            names.insert(line.substr(0, line.find(' ')));
        }
    }
    return names;
}

TEST(Bridge, EveryContractNameHasABridgeAndNothingElseDoes) {
    std::set<std::string> contract = contract_names();
    // Stops here if the contract was not read, before every bridged name is reported as unknown.
    ASSERT_GT(contract.size(), 50u);
    std::set<std::string> bridged;
    for (const sim::fap::Export& e : sim::fap::firmware_exports()) {
        // The insert fails for a name already in the set, which is how a duplicate export shows.
        EXPECT_TRUE(bridged.insert(e.name).second) << "twice: " << e.name;
        EXPECT_TRUE(e.handler != nullptr || e.data != 0) << e.name;
    }
    // The two loops check opposite directions: this one finds contract names without a bridge, the
    // next one bridges without a contract name.
    for (const std::string& name : contract) {
        EXPECT_EQ(bridged.count(name), 1u) << "no bridge for " << name;
    }
    for (const std::string& name : bridged) {
        EXPECT_EQ(contract.count(name), 1u) << "bridged but not in the contract: " << name;
    }
}

} // namespace
