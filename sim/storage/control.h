// Test controls of the simulated storage service: where the card's folder is and what the
// service was asked to do.
#pragma once

#include <cstdint>
#include <string>

namespace sim::storage {

// The host folder standing for the card ("sdcard" unless --storage gave another).
std::string root();
// Writes out what the card holds back, so that the folder's files hold every byte the app has
// written (what `expect file` and a test read there).
void write_pending();

struct Stats {
    uint64_t opens = 0;        // storage_file_open calls
    uint64_t failed_opens = 0; // of which failed
    uint64_t writes = 0;       // storage_file_write calls
    uint64_t bytes_written = 0;
};
Stats stats();

} // namespace sim::storage
