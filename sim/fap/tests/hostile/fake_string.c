/* A string record forged in the package's own memory. */
#include "platform/platform.h"

static uint32_t fake[16] = {0x20001000u, 64u, 64u};

int32_t hostile_app(void* p) {
    (void)p;
    furi_string_push_back((FuriString*)fake, 'x');
    return 0;
}
