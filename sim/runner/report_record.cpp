// --report DIR: the runner module that records what the HTML report draws (the wires, the log
// and the keys, heard on the device's bus: sim/core/observers.h) and the
// notes main.cpp hands it (script lines, frames, the end). Everything lands in one Record under
// one lock; report_page.cpp writes it out.
#include <filesystem>
#include <mutex>

#include "platform/gui.h"
#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/runner/report.h"
#include "sim/runner/report_data.h"
#include "sim/runner/report_page.h"
#include "sim/storage/control.h"

namespace sim::report {
namespace {

namespace fs = std::filesystem;

struct State {
    std::mutex mutex;
    std::string folder; // --report's value, "" when not asked for
    bool recording = false;
    // The first ending writes the page: a run abandoned on a failed expectation ends through
    // the halt hook as well, which must not write over it.
    bool written = false;
    Record record;
};

State& state() {
    return device_part<State>();
}

void on_pin(int pin, bool high, uint64_t ns) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.recording && (pin == 0 || pin == 1)) {
        s.record.pins[pin].push_back({ns, high});
    }
}

void on_received(uint8_t byte, uint64_t ns, uint32_t baud) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.recording) {
        return;
    }
    // The hook reports a byte when its stop bit ends; the timeline draws it from its start.
    uint64_t frame = baud == 0 ? 0 : 10'000'000'000ull / baud;
    s.record.rx.push_back({ns > frame ? ns - frame : 0, byte, baud});
}

void on_sent(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud, bool) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.recording) {
        return;
    }
    uint64_t frame = baud == 0 ? 0 : 10'000'000'000ull / baud;
    for (size_t i = 0; i < size; ++i) {
        s.record.tx.push_back({ns + i * frame, data[i], baud});
    }
}

// A log line as the sinks get it: "<ms> [I][tag] text"; the report keeps the text after the
// time, with the simulated time of its own.
void on_log(const std::string& line) {
    uint64_t ns = uptime_ns();
    size_t space = line.find(' ');
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.recording) {
        s.record.log.push_back({ns, space == std::string::npos ? line : line.substr(space + 1)});
    }
}

const char* key_name(uint8_t key) {
    static const char* const names[] = {"up", "down", "right", "left", "ok", "back"};
    return key < 6 ? names[key] : "key";
}

// One mark per press: its short or long event names it.
void on_input(const InputEvent& event) {
    if (event.type != INPUT_TYPE_SHORT && event.type != INPUT_TYPE_LONG) {
        return;
    }
    uint64_t ns = uptime_ns();
    std::string text = key_name(event.key);
    if (event.type == INPUT_TYPE_LONG) {
        text += " long";
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.recording) {
        s.record.keys.push_back({ns, text});
    }
}

std::string apply_report(const char* value) {
    std::string folder = value;
    std::error_code error;
    if (folder.empty()) {
        return "--report needs a folder";
    }
    fs::file_status status = fs::status(folder, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        return "--report: '" + folder + "' is not a folder";
    }
    if (!fs::exists(status)) {
        fs::path parent = fs::path(folder).parent_path();
        if (!parent.empty() && !fs::is_directory(parent, error)) {
            return "--report: no folder '" + parent.string() + "' to make '" + folder + "' in";
        }
    }
    state().folder = fs::absolute(folder, error).string();
    return "";
}

const Option OPTIONS[] = {
    {"--report", "DIR", "write an HTML page of the run (frames, pins, UART, log) as DIR/index.html",
     apply_report},
};

std::string start(const RunContext&) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.folder.empty()) {
            return "";
        }
        Record fresh;
        fresh.app = s.record.app;
        fresh.scenario = s.record.scenario;
        fresh.build = s.record.build;
        s.record = std::move(fresh);
        s.recording = true;
    }
    Observers& bus = observers();
    bus.pin_level.subscribe(on_pin);
    bus.uart_received.subscribe(on_received);
    bus.uart_sent.subscribe(on_sent);
    bus.log_line.subscribe(on_log);
    bus.input_posted.subscribe(on_input);
    return "";
}

void stop() {
    if (!wanted()) {
        return;
    }
    Observers& bus = observers();
    bus.pin_level.unsubscribe(on_pin);
    bus.uart_received.unsubscribe(on_received);
    bus.uart_sent.unsubscribe(on_sent);
    bus.log_line.unsubscribe(on_log);
    bus.input_posted.unsubscribe(on_input);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.recording = false;
}

} // namespace

bool wanted() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return !s.folder.empty();
}

void set_run(const std::string& app, const std::string& scenario, const std::string& build) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.record.app = app;
    s.record.scenario = scenario;
    s.record.build = build;
}

void note_line(const ScriptLine& line) {
    uint64_t ns = uptime_ns();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder.empty()) {
        s.record.lines.push_back({ns, line_text(line), line.number});
    }
}

void note_frame(int line, bool failing) {
    if (!wanted()) {
        return;
    }
    gui::Frame frame = gui::last_frame();
    uint64_t ns = uptime_ns();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.written) {
        return;
    }
    Shot shot;
    shot.line = line;
    shot.ns = ns;
    shot.number = frame.number;
    shot.failing = failing;
    shot.pixels = frame.pixels;
    for (const Mark& mark : s.record.lines) {
        if (mark.line == line && line != 0) {
            shot.script = mark.text;
        }
    }
    s.record.frames.push_back(std::move(shot));
}

std::string write(int status, const std::string& message) {
    State& s = state();
    Record record;
    std::string folder;
    {
        std::lock_guard lock(s.mutex);
        if (s.folder.empty() || s.written) {
            return "";
        }
        s.written = true;
        folder = s.folder;
        record = s.record;
    }
    record.end_ns = uptime_ns();
    record.status = status;
    record.message = message;
    for (const Shot& shot : record.frames) {
        if (shot.failing) {
            record.failing_line = shot.line;
            record.failing_script = shot.script;
        }
    }
    if (status != 0 && record.failing_line == 0 && !record.lines.empty() &&
        (status == 2 || status == 4 || status == 7)) {
        // The line that failed without looking at the screen, or ran into the timeout: the
        // last one that started.
        record.failing_line = record.lines.back().line;
        record.failing_script = record.lines.back().text;
    }
    if (record.failing_script.rfind("expect screenshot ", 0) == 0) {
        std::vector<std::string> words;
        if (tokenize(record.failing_script, words).empty() && words.size() > 2) {
            record.golden = words[2];
        }
    }
    return write_page(folder, record, storage::root());
}

} // namespace sim::report

namespace sim {

extern const Module report_module = {
    "report", report::OPTIONS, {}, report::start, report::stop, nullptr, nullptr,
};

} // namespace sim
