// The test controls of sim/control.h: boot with runner options, the app's thread, key presses,
// the last frame, the log and the audit.
#include "sim/control.h"

#include <mutex>

#include "platform/gui.h"
#include "sim/core/device_object.h"
#include "sim/core/log.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"

namespace sim::control {
namespace {

// One per device, through device_part. first_frame_base is the number of the last frame before the
// app started, and the mutex is taken around sequence.
struct App {
    std::mutex mutex;
    FuriThread* thread = nullptr;
    Entry entry = nullptr;
    uint32_t first_frame_base = 0;
    uint32_t sequence = 0;
};

App& app() {
    return device_part<App>();
}

// Runs on the app's thread and finds the entry in App, not in its argument, so start_app must set
// entry before it spawns the thread.
int32_t run_entry(void*) {
    return app().entry(nullptr);
}

// Numbers start at 1; the lock keeps them distinct when keys are sent from several threads.
uint32_t next_sequence() {
    std::lock_guard lock(app().mutex);
    return ++app().sequence;
}

} // namespace

// Headless is set on both sides of the parse, so the device boots headless whatever the options
// left in settings. A parse error returns before anything is booted.
std::string boot(const std::vector<std::string>& options) {
    RunSettings settings;
    settings.headless = true;
    if (std::string error = parse_options(options, settings); !error.empty()) {
        return error;
    }
    settings.headless = true;
    return boot_device(settings);
}

void start_app(const std::string& name, Entry entry) {
    App& a = app();
    if (a.thread != nullptr) {
        // Started again on the same device: the last run's thread has returned (the caller
        // waited for it) and only its record is left.
        thread_wait(a.thread, run_settings().timeout_ms, nullptr);
        thread_release(a.thread);
        a.thread = nullptr;
    }
    set_app_name(name);
    audit_clear();
    a.entry = entry;
    // Taken before the spawn: a frame the app draws at once then has a higher number, and
    // wait_first_frame cannot miss it.
    a.first_frame_base = gui::last_frame().number;
    a.thread = thread_spawn(name, 2048, run_entry, nullptr);
}

// False also when no app was started. The thread record is kept, so finish or the next start_app
// still releases it.
bool wait_app(uint32_t timeout_ms, int32_t* result) {
    App& a = app();
    if (a.thread == nullptr) {
        return false;
    }
    return thread_wait(a.thread, timeout_ms, result);
}

bool wait_first_frame(uint32_t timeout_ms) {
    return gui::wait_frame_after(app().first_frame_base, timeout_ms);
}

// The order matters: the app is joined first, then the modules stop, and only then is the audit
// read, so what they give back on the way out is not counted. The log closes last, after the GUI
// has stopped.
std::vector<std::string> finish() {
    App& a = app();
    uint32_t timeout_ms = run_settings().timeout_ms;
    if (a.thread != nullptr) {
        // An app that never returns would make the join wait for ever: fail loudly instead.
        if (!thread_wait(a.thread, timeout_ms, nullptr)) {
            halt("the app \"" + app_name() + "\" did not return within " +
                 std::to_string(timeout_ms) + " ms");
        }
        thread_release(a.thread);
        a.thread = nullptr;
    }
    for (const Module* module : modules()) {
        if (module->stop != nullptr) {
            module->stop();
        }
    }
    std::vector<std::string> leaks = audit_leaks();
    gui::stop();
    log_close();
    return leaks;
}

// A line without words succeeds and runs nothing. Output goes to a throwaway string when the
// caller passes no out.
std::string run_line(const std::string& line, std::string* out) {
    std::vector<std::string> words;
    std::vector<bool> quoted;
    if (std::string error = tokenize(line, words, &quoted); !error.empty()) {
        return error;
    }
    if (words.empty()) {
        return "";
    }
    std::string sink;
    return run_command(words, out != nullptr ? *out : sink, quoted);
}

// Posts a single event under a sequence number of its own, unlike press, whose events share one.
void send_input(uint8_t key, uint8_t type) {
    InputEvent event{};
    event.sequence = next_sequence();
    event.key = key;
    event.type = type;
    gui::post_input(event);
}

// All events of one press carry the same sequence number. A short press posts PRESS, SHORT,
// RELEASE; a long one PRESS, LONG, REPEAT, REPEAT, RELEASE, with no simulated wait between them.
void press(uint8_t key, bool long_press) {
    InputEvent event{};
    event.sequence = next_sequence();
    event.key = key;
    auto post = [&](uint8_t type) {
        event.type = type;
        gui::post_input(event);
    };
    post(INPUT_TYPE_PRESS);
    if (long_press) {
        post(INPUT_TYPE_LONG);
        post(INPUT_TYPE_REPEAT);
        post(INPUT_TYPE_REPEAT);
    } else {
        post(INPUT_TYPE_SHORT);
    }
    post(INPUT_TYPE_RELEASE);
}

bool settle(uint32_t quiet_ms, uint32_t limit_ms) {
    return gui::settle(quiet_ms, limit_ms);
}

void pass_ms(double ms) {
    // 1.5 ms becomes 1500000 ns. ms must not be negative, since the conversion to an unsigned
    // integer would be undefined.
    sched::sleep_until(uptime_ns() + static_cast<uint64_t>(ms * 1e6));
}

// This and the two functions below each fetch the last frame anew, so a frame drawn between two
// calls can make their results belong to different frames.
uint32_t frame_number() {
    return gui::last_frame().number;
}

std::vector<std::string> frame_calls() {
    return gui::last_frame().calls;
}

Bitmap frame_pixels() {
    return gui::last_frame().pixels;
}

std::vector<std::string> log_lines() {
    return log_history();
}

std::vector<std::string> audit_now() {
    return audit_leaks();
}

} // namespace sim::control
