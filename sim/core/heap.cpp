// The firmware's allocator as the apps see it: zero-filled blocks that never come back null,
// each recorded in the audit ledger until it is freed.
//
// App code calls malloc and free; on the host the build binds those calls to the two functions
// below (cmake/FlipperApp.cmake), so the simulated firmware's own C++ allocations stay out of
// the ledger.
#include <cstdlib>
#include <string>

#include "sim/device.h"

extern "C" void* furi_sim_malloc(size_t size) {
    // calloc(0) may return null; the firmware never does.
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block == nullptr) {
        sim::halt("out of memory");
    }
    sim::audit_acquire("block", block, "block of " + std::to_string(size) + " bytes not freed");
    return block;
}

extern "C" void furi_sim_free(void* block) {
    if (block == nullptr) {
        return;
    }
    if (!sim::audit_release("block", block)) {
        sim::halt("free: block was not allocated by malloc or was freed twice");
    }
    std::free(block);
}
