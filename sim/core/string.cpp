// Firmware strings: handles over a growable text buffer.
#include <cstdarg>
#include <string>

#include "platform/furi.h"
#include "sim/core/format.h"
#include "sim/device.h"

// Each string is a heap object that is entered in the audit when allocated and struck off before
// it is deleted, so a string left behind can be reported and a pointer the audit does not know
// halts. The other calls work directly on the text.
struct FuriString {
    std::string text;
};

extern "C" FuriString* furi_string_alloc(void) {
    auto* string = new FuriString;
    sim::audit_acquire("string", string, "string not freed");
    return string;
}

extern "C" void furi_string_free(FuriString* string) {
    if (!sim::audit_release("string", string)) {
        sim::halt("furi_string_free: not a live string");
    }
    delete string;
}

extern "C" int furi_string_printf(FuriString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatting finishes before the old text is replaced.
    string->text = sim::vformat(format, args);
    va_end(args);
    return static_cast<int>(string->text.size());
}

extern "C" const char* furi_string_get_cstr(const FuriString* string) {
    // The pointer holds only until the text is next changed or the string is freed.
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
