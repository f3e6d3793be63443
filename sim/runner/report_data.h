// What the HTML report holds of one run: the wires' levels and bytes, the log, the keys, the
// script's lines and the frames, each at its simulated time. Recorded by report_record.cpp,
// drawn by report_page.cpp and report_timeline.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/render/bitmap.h"

namespace sim::report {

struct Edge {
    uint64_t ns;
    bool high;
};

struct Byte {
    uint64_t ns; // the frame's start bit
    uint8_t value;
    uint32_t baud; // the line's rate as it went: the console's and the app's may differ
};

struct Mark {
    uint64_t ns;
    std::string text; // raw bytes as the device or the script gave them
    int line = 0;     // script lines: the line's number
};

struct Shot {
    int line = 0; // the script line that looked at it, 0 for the run's last frame
    uint64_t ns = 0;
    uint32_t number = 0; // the frame's number, 0 when nothing was drawn yet
    std::string script;  // the line's text
    bool failing = false;
    Bitmap pixels;
};

struct Record {
    std::string app;
    std::string scenario;
    std::string build;
    std::vector<Edge> pins[2]; // C0, C1
    std::vector<Byte> rx;
    std::vector<Byte> tx;
    std::vector<Mark> log;
    std::vector<Mark> keys;
    std::vector<Mark> lines;
    std::vector<Shot> frames;
    uint64_t end_ns = 0;
    int status = 0;
    std::string message;
    std::string failing_script; // the failing line's text, "" when none failed
    int failing_line = 0;
    std::string golden; // a failing `expect screenshot`'s golden file, "" otherwise
    std::vector<std::pair<std::string, std::string>> card; // the card's files: path, bytes
};

// "corvash-capture-host": the section's id; letters, digits and '_' kept, anything else '-'.
std::string section_id(const Record& record);
std::string section_id(const std::string& app, const std::string& scenario,
                       const std::string& build);

} // namespace sim::report
