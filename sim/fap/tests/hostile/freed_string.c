/* A string used after it was freed. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    FuriString* text = furi_string_alloc();
    furi_string_free(text);
    furi_string_push_back(text, 'x');
    return 0;
}
