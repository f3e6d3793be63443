// Simulated firmware threads as the runner and the test controls see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/furi.h"

namespace sim {

// Starts callback(context) on a new simulated thread outside the audit: the runner starts an
// app's entry function this way, as the firmware does.
FuriThread* thread_spawn(const std::string& name, uint32_t stack_size, FuriThreadCallback callback,
                         void* context);
// Waits up to timeout_ms for the thread's function to return; true and its result if it did.
bool thread_wait(FuriThread* thread, uint32_t timeout_ms, int32_t* result);
// Joins and releases a thread from thread_spawn.
void thread_release(FuriThread* thread);

struct ThreadRecord {
    std::string name;
    uint32_t stack_size;
};
// Every thread started since boot, in order, with the stack size it asked for.
std::vector<ThreadRecord> thread_history();
// Starts the history anew; the runner calls it at each boot.
void thread_history_clear();

} // namespace sim
