// The firmware log's configuration and history, for the runner and the test controls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct LogSettings {
    uint8_t max_level = 6; // lines of a higher level are dropped
    bool to_stderr = true; // headless runs print every line on standard error
    std::string file;      // "" for none; lines are appended
    std::string header;    // written to the file first, so runs appended to one file stay apart
    uint32_t open_wait_ms = 10000; // how long a FIFO named as the file may wait for its reader
};

// Applies the settings at boot and starts the history afresh; returns "" or an error naming the log
// file that cannot be opened.
// The file is opened here but written only from log_begin, once the whole device has booted: a
// boot refused later (another output that cannot be opened) leaves it as it was.
std::string log_configure(const LogSettings& settings);
// Writes the header and the lines held since log_configure, and every later line as it comes.
void log_begin();
void log_close();
// Closes the file of a boot that failed: removed if this run made it, otherwise left untouched.
void log_discard();

// Every line kept since boot, without the time stamp ("[I][tag] text").
std::vector<std::string> log_history();
// The last n lines with their time stamps, for the interactive status area.
std::vector<std::string> log_tail(size_t n);

} // namespace sim
