// The few firmware services the fuzz targets' app code calls, reduced to what a fuzz run needs:
// line texts over std::string that count their allocations, and a cycle counter the target
// sets before each edge.
//
// The targets link one pure app source and this, not the simulated firmware: coverage then
// measures the app's code alone and a run does millions of inputs a minute. Not for tests that
// need the device; those use the simulated firmware itself.
#pragma once

#include <cstdint>

namespace fuzz {

// furi_string_alloc and furi_string_free calls so far; the line model must make none while it
// takes bytes.
uint64_t string_allocations();
uint64_t string_frees();

// What furi_hal_cortex_timer_get returns from now on.
void set_counter(uint32_t reading);

// Prints "fuzz check failed: <what>" and aborts, so that libFuzzer keeps the input and the
// replay driver exits non-zero.
[[noreturn]] void fail(const char* what);

} // namespace fuzz
