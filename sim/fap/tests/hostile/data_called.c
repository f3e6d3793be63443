/* A firmware data object called as a function. */
#include "platform/platform.h"

extern void pin_as_function(void) __asm__("gpio_ext_pc0");

int32_t hostile_app(void* p) {
    (void)p;
    pin_as_function();
    return 0;
}
