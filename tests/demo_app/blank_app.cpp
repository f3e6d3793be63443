// An app for the runner's own tests that returns at once, without drawing a frame, with a
// non-zero result and a block it never frees: the run must end by that result and that audit.
#include "platform/platform.h"

// Kept reachable, so that LeakSanitizer runs see the audit's leak and not one of their own.
static void* kept;

extern "C" int32_t blank_app(void* argument) {
    (void)argument;
    kept = malloc(16);
    return 7;
}
