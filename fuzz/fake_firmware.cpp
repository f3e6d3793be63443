// Line texts and the cycle counter for the fuzz targets (see fake_firmware.h).
#include "fuzz/fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/furi.h"
#include "platform/furi_hal.h"

struct FuriString {
    std::string text;
};

namespace {

// The fuzz targets run one input at a time on one thread; plain counters are enough.
uint64_t allocations = 0;
uint64_t frees = 0;
uint32_t counter = 0;

} // namespace

namespace fuzz {

uint64_t string_allocations() {
    return allocations;
}

uint64_t string_frees() {
    return frees;
}

void set_counter(uint32_t reading) {
    counter = reading;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace fuzz

extern "C" FuriString* furi_string_alloc(void) {
    ++allocations;
    return new FuriString;
}

extern "C" void furi_string_free(FuriString* string) {
    ++frees;
    delete string;
}

extern "C" const char* furi_string_get_cstr(const FuriString* string) {
    return string->text.c_str();
}

extern "C" size_t furi_string_size(const FuriString* string) {
    return string->text.size();
}

extern "C" void furi_string_reset(FuriString* string) {
    string->text.clear();
}

extern "C" void furi_string_push_back(FuriString* string, char character) {
    string->text.push_back(character);
}

extern "C" FuriHalCortexTimer furi_hal_cortex_timer_get(uint32_t timeout_us) {
    return FuriHalCortexTimer{counter, timeout_us};
}
