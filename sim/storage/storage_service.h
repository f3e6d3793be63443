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

class StorageFolder;

// Starts a boot with these switches on the card `folder` (its host port, the service's until
// service_stop): no bytes written yet, statistics cleared.
void service_start(const Faults& faults, StorageFolder* folder);
// Ends a boot: file objects the app left behind are closed and destroyed (the audit, taken
// afterwards, still names them), and the folder is flushed and let go.
void service_stop();
// The record registered as "storage".
Storage* service_record();

} // namespace sim::storage
