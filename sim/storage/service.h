// The storage service's switches and record, between its contract half and its runner module.
#pragma once

#include <cstdint>
#include <string>

#include "platform/storage.h"

namespace sim::storage {

// --storage-fail: every open fails, or writes fail once write_after bytes have been written.
struct Faults {
    bool fail_open = false;
    bool write_limited = false;
    uint64_t write_after = 0;
};
Faults& faults();

// Resets the byte count and the statistics for a new boot.
void service_start();
// The record registered as "storage".
Storage* service_record();

} // namespace sim::storage
