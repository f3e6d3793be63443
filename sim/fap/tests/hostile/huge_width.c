/* A format width no device could hold. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    FuriString* text = furi_string_alloc();
    furi_string_printf(text, "%1500000000s", "x");
    furi_string_free(text);
    return 0;
}
