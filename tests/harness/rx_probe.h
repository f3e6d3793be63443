// A probe on Corvash's receive buffer for the fault and load tests and the benchmarks: which
// bytes the receive callback offered it, which of them found it full, what the worker took out,
// and a gate that can hold the worker at its next read.
//
// It sits between the app and the firmware's stream buffer through the linker's --wrap (the
// library carries the flags), so the app and the simulated firmware stay as they are. Offers
// are counted from interrupt context only, which is where the receive callback runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct RxCounts {
    uint64_t offered = 0;   // bytes the receive callback tried to store, in arrival order
    uint64_t refused = 0;   // of which found the buffer full (lost)
    uint64_t taken = 0;     // bytes the worker read out
    uint64_t reads = 0;     // worker reads that returned at least one byte
    uint64_t peak_fill = 0; // most bytes waiting at once
    // Index (among offered bytes) of the first refused byte; UINT64_MAX when none was.
    uint64_t first_refused = UINT64_MAX;
    // Fewest and most bytes found waiting by a refused byte (UINT64_MAX and 0 when none was):
    // both are the buffer's size when bytes are lost only while it is full.
    uint64_t refused_fill_min = UINT64_MAX;
    uint64_t refused_fill_max = 0;
    // Device uptime (ns) of the first and the latest offer, and of the first refusal.
    uint64_t first_offer_ns = 0;
    uint64_t last_offer_ns = 0;
    uint64_t first_refused_ns = 0;
    // Bytes taken by the worker when the first byte was refused and at the latest offer: with
    // the times above, the worker's own rate while the buffer was full.
    uint64_t taken_at_first_refusal = 0;
    uint64_t taken_at_last_offer = 0;
};

RxCounts rx_counts();

// Runs of refused bytes as (index of the first, count), indices among offered bytes.
std::vector<std::pair<uint64_t, uint64_t>> rx_refused_runs();

// The bytes of `offered` that the buffer accepted: offered less every refused byte.
std::string rx_accepted(const std::string& offered);

// Forgets all counts (for a new boot in the same process).
void rx_reset();

// While held, the worker's next read waits before touching the buffer; releasing lets it go.
void rx_hold_reader(bool held);
// Waits up to timeout_ms until the worker is waiting at the held gate.
bool rx_reader_waiting(uint32_t timeout_ms);

} // namespace harness
