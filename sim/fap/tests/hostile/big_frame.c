/* A 12 KiB frame on a 2 KiB stack: the stack pointer jumps the guard below the stack, the one
 * write lands in mapped memory beyond it, and the function returns without a firmware call. */
#include "platform/platform.h"

__attribute__((noinline)) static int fill(int value) {
    volatile char frame[12288];
    frame[0] = (char)value;
    return frame[0];
}

int32_t hostile_app(void* p) {
    (void)p;
    return fill(7);
}
