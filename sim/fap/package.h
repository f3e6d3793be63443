// The package loader as the handheld's does it: reads a FAP (a relocatable ARM ELF with a
// .fapmeta manifest), refuses what the device would refuse, lays every allocated section out
// in one image, binds each import by name, applies the relocations (with a veneer for a branch
// that cannot reach), and finds the entry function.
//
// It only reads the bytes it is given and writes the image it returns, so the fuzz target runs
// it as it is; guest_memory and the cores are not involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::fap {

constexpr uint32_t MANIFEST_MAGIC = 0x52474448u;
constexpr uint32_t MANIFEST_VERSION = 1;
constexpr uint16_t API_MAJOR = 24;
constexpr uint16_t TARGET = 7;
constexpr uint32_t MANIFEST_SIZE = 85;

// The largest package file read: far above what the handheld can load, so that only a file
// that cannot be a package is refused by its size, before it is read.
constexpr size_t PACKAGE_FILE_LIMIT = 16u << 20;

struct Manifest {
    uint16_t api_minor = 0;
    uint16_t api_major = 0;
    uint16_t target = 0;
    uint16_t stack_size = 0;
    uint32_t app_version = 0;
    std::string name;
};

struct FunctionSymbol {
    std::string name;
    uint32_t address = 0; // even
    uint32_t size = 0;
};

struct PlacedSection {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
};

struct Package {
    Manifest manifest;
    uint32_t base = 0;
    std::vector<uint8_t> image; // placed at base; .text first
    uint32_t text_size = 0;
    uint32_t entry = 0;                  // guest address, Thumb bit set
    std::vector<PlacedSection> sections; // every loaded section, in placement order
    std::vector<FunctionSymbol> functions;
    std::vector<std::string> imports;
    uint32_t veneers = 0;
};

// Resolves an import: its guest address (Thumb bit set for a function), false when the
// firmware does not export the name.
struct ImportResolver {
    virtual ~ImportResolver() = default;
    virtual bool resolve(const std::string& name, uint32_t& address) const = 0;
};

// Loads the package bytes for an image at base of at most max_size bytes. Returns "" or one
// line naming the file (path) and the section, relocation type or symbol at fault.
std::string load_package(std::span<const uint8_t> file, const std::string& path, uint32_t base,
                         uint32_t max_size, const ImportResolver& imports, Package& out);

// The function containing address ("name+0x1a"), or "" when none does.
std::string function_at(const Package& package, uint32_t address);

} // namespace sim::fap
