// The firmware log: lines as the device prints them, "<ms> [<level letter>][<tag>] <text>",
// filtered by level and sent to standard error, a log file and the log_line subscribers of the
// device's bus.
#include "sim/core/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/furi.h"
#include "sim/core/device_object.h"
#include "sim/core/format.h"
#include "sim/core/observers.h"
#include "sim/device.h"
#include "sim/host/output_file.h"

namespace sim {
namespace {

struct Log {
    std::mutex mutex;
    LogSettings settings;
    OutputFile out;
    std::FILE* file = nullptr; // out's, while it is open
    bool begun = true;         // the boot went through: lines go to the file
    std::string held;          // the header and the lines from before that
    std::vector<std::string> history;
    std::deque<std::string> tail;
};

Log& log() {
    return device_part<Log>();
}

char level_letter(uint8_t level) {
    switch (level) {
    case 2:
        return 'E';
    case 3:
        return 'W';
    case 4:
        return 'I';
    case 5:
        return 'D';
    case 6:
        return 'T';
    default:
        return '?';
    }
}

// Caller holds the lock.
void close_file(Log& l) {
    if (l.file == nullptr) {
        return;
    }
    // Cleared before the close, so no later line can be written through a closed stream even when
    // closing fails.
    l.file = nullptr;
    if (std::string error = l.out.close(); !error.empty()) {
        output_failed("cannot write the log file '" + l.settings.file + "'");
    }
}

} // namespace

std::string log_configure(const LogSettings& settings) {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    close_file(l);
    if (!settings.file.empty()) {
        if (std::string error = l.out.open(settings.file, true, settings.open_wait_ms);
            !error.empty()) {
            return "the log file: " + error;
        }
        l.file = l.out.file();
        l.begun = false;
        l.held = settings.header.empty() ? "" : settings.header + "\n";
    }
    l.settings = settings;
    // A new configuration is a new boot: the history starts again.
    l.history.clear();
    l.tail.clear();
    return "";
}

namespace {

// Caller holds the lock.
void write_line(Log& l, const std::string& text) {
    std::fputs(text.c_str(), l.file);
    if (std::fflush(l.file) != 0 || std::ferror(l.file) != 0) {
        l.out.check();
        output_failed("cannot write the log file '" + l.settings.file + "'");
        std::clearerr(l.file);
    }
}

} // namespace

void log_begin() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    if (l.file != nullptr && !l.begun && !l.held.empty()) {
        write_line(l, l.held);
    }
    l.begun = true;
    l.held.clear();
}

void log_discard() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.file = nullptr;
    l.out.discard();
    l.begun = true;
    l.held.clear();
}

void log_close() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    if (l.file != nullptr) {
        close_file(l);
    }
}

std::vector<std::string> log_history() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    return l.history;
}

std::vector<std::string> log_tail(size_t n) {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    // With 64 lines kept and n = 10, copying starts at index 54. An n above the number kept
    // returns them all.
    size_t from = l.tail.size() > n ? l.tail.size() - n : 0;
    return {l.tail.begin() + static_cast<std::ptrdiff_t>(from), l.tail.end()};
}

void log_line(uint8_t level, const char* tag, const std::string& text) {
    Log& l = log();
    std::string line;
    {
        std::lock_guard lock(l.mutex);
        if (level > l.settings.max_level) {
            return;
        }
        std::string body = std::string("[") + level_letter(level) + "][" +
                           (tag != nullptr ? tag : "") + "] " + text;
        line = std::to_string(uptime_ms()) + " " + body;
        l.history.push_back(body);
        l.tail.push_back(line);
        if (l.tail.size() > 64) {
            l.tail.pop_front();
        }
        if (l.settings.to_stderr) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        if (l.file != nullptr && !l.begun) {
            l.held += line + "\n";
        } else if (l.file != nullptr) {
            write_line(l, line + "\n");
        }
    }
    // Subscribers (the UART console) may block for line time; they run outside the lock.
    observers().log_line.publish(line);
}

} // namespace sim

extern "C" void furi_log_print_format(FuriLogLevel level, const char* tag, const char* format,
                                      ...) {
    va_list args;
    va_start(args, format);
    // Formatting comes before the level filter, so arguments must be valid even for lines that
    // will be dropped.
    std::string text = sim::vformat(format, args);
    va_end(args);
    sim::log_line(level, tag, text);
}
