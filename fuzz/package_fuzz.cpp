// Fuzz target for the package loader: arbitrary bytes as a package file. The loader must
// either refuse them with one line naming the file, or return an image that fits its bound
// with the entry inside .text; it must never crash or read outside the bytes it was given
// (AddressSanitizer watches the exact-size buffer) and allocates in proportion to them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/fap/package.h"

namespace {

constexpr uint32_t BASE = 0x20001000u;
constexpr uint32_t MAX = 0x10000u;

// A few names bound as functions and one as data, like the firmware's table.
class Resolver : public sim::fap::ImportResolver {
  public:
    bool resolve(const std::string& name, uint32_t& address) const override {
        static const char* const names[] = {"malloc",           "free",         "furi_string_alloc",
                                            "furi_record_open", "__furi_crash", "gpio_ext_pc0"};
        for (uint32_t i = 0; i < std::size(names); ++i) {
            if (name == names[i]) {
                address = i == 5 ? 0x20000000u : (0x10000000u + 4 * i) | 1u;
                return true;
            }
        }
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::fap::Package package;
    Resolver resolver;
    std::string error =
        sim::fap::load_package({data, size}, "fuzz.fap", BASE, MAX, resolver, package);
    if (!error.empty()) {
        if (error.rfind("fuzz.fap: ", 0) != 0 || error.find('\n') != std::string::npos ||
            !package.image.empty()) {
            std::fprintf(stderr, "bad refusal: %s\n", error.c_str());
            std::abort();
        }
        return 0;
    }
    if (package.image.size() > MAX || package.text_size > package.image.size() ||
        (package.entry & 1u) == 0 || package.entry - BASE >= package.text_size ||
        package.manifest.api_major != sim::fap::API_MAJOR) {
        std::abort();
    }
    return 0;
}
