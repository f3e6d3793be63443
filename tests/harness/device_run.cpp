// Runs of Corvash and Vellano on the simulated device (see device_run.h).
#include "tests/harness/device_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "corvash/echo_app.h"
#include "platform/gui.h"
#include "sim/control.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/fap/coverage.h"
#include "sim/fap/runner.h"
#include "sim/uart/control.h"
#include "sim/storage/control.h"
#include "tests/harness/rx_probe.h"
#include "vellano/accel.h"

namespace harness {
namespace {

namespace control = sim::control;

bool wait_for(uint32_t timeout_ms, bool (*ready)()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        sim::control::pass_ms(1);
    }
    return true;
}

bool press_back_and_wait(uint32_t timeout_ms) {
    control::press(INPUT_KEY_BACK);
    int32_t result = -1;
    return control::wait_app(timeout_ms, &result) && result == 0;
}

bool end_app(uint32_t timeout_ms, Strings* leaks) {
    if (!press_back_and_wait(timeout_ms)) {
        return false;
    }
    *leaks = control::finish();
    return true;
}

// With FLIPSIM_COVERAGE_DIR set as well (make coverage), each package's lines that ran are
// written there as a tracefile of their own when another package is loaded and at exit.
// One for the process (its tracefile is written at exit), so guarded: two devices may load at
// once.
std::mutex coverage_mutex;
std::string coverage_name;

std::string coverage_package() {
    std::lock_guard lock(coverage_mutex);
    return coverage_name;
}

void set_coverage_package(const std::string& app) {
    std::lock_guard lock(coverage_mutex);
    coverage_name = app;
}

void write_package_coverage() {
    const char* dir = std::getenv("FLIPSIM_COVERAGE_DIR");
    if (dir == nullptr || coverage_package().empty()) {
        return;
    }
    static int written = 0;
    std::string file = std::string(dir) + "/" + coverage_package() + "-" +
                       std::to_string(getpid()) + "-" + std::to_string(written++) + ".info";
    if (std::string error = sim::fap::write_coverage(file); !error.empty()) {
        std::fprintf(stderr, "coverage: %s\n", error.c_str());
    }
}

void coverage_switch(const std::string& previous) {
    if (std::getenv("FLIPSIM_COVERAGE_DIR") == nullptr) {
        return;
    }
    if (!sim::fap::coverage::enabled()) {
        sim::fap::coverage::enable();
        std::atexit(write_package_coverage);
    }
    if (!previous.empty()) {
        write_package_coverage();
    }
}

// The app whose package the calling thread's device holds.
struct LoadedApp {
    std::string name;
};

// With FLIPSIM_FAP_DIR set (ctest's "fap" runs, the package benchmarks) the app's device package
// runs instead of the host build. A device loads a package again only when another app's is
// asked for, between runs; each device loads its own.
control::Entry app_entry(const std::string& app, control::Entry host, std::string& error) {
    const char* dir = std::getenv("FLIPSIM_FAP_DIR");
    if (dir == nullptr) {
        return host;
    }
    std::string& loaded = sim::device_part<LoadedApp>().name;
    if (loaded != app) {
        coverage_switch(loaded);
        error = sim::fap::load(std::string(dir) + "/" + app + ".fap", false);
        if (!error.empty()) {
            return nullptr;
        }
        loaded = app;
        set_coverage_package(app);
    }
    return sim::fap::run_entry;
}

} // namespace

CorvashRun::CorvashRun(Strings options) {
    rx_reset();
    dir_ = temp_dir("corvash-run");
    // The peer talks in real time: so does the device, unless the test asks for the fast
    // clock (a peer that waits for every byte to be in needs no pace).
    options.insert(options.end(), {"--storage", dir_});
    if (std::find(options.begin(), options.end(), "--fast") == options.end()) {
        options.push_back("--realtime");
    }
    error_ = control::boot(options);
    if (!error_.empty()) {
        return;
    }
    control::Entry entry = app_entry("corvash", corvash_app, error_);
    if (entry == nullptr) {
        control::finish();
        return;
    }
    control::start_app("corvash", entry);
    running_ = true;
    if (!control::wait_first_frame(5000) || !wait_for(5000, sim::uart::callback_installed)) {
        error_ = "Corvash did not start and take UART 0";
        return;
    }
    // The peer starts with what comes after the app took the line: the console's lines before
    // it, still held by the port, go to the pty first, for the peer to discard.
    sim::sched::flush_ports();
    peer_ = std::make_unique<SerialPeer>(sim::uart::pty_path());
    error_ = peer_->error();
}

CorvashRun::~CorvashRun() {
    if (running_) {
        back();
    }
}

std::string CorvashRun::capture() const {
    sim::storage::write_pending(); // through the card: writes still held count
    return read_file(dir_ + "/apps_data/corvash/corvash_data.csv");
}

bool CorvashRun::back(uint32_t timeout_ms) {
    running_ = false;
    return end_app(timeout_ms, &leaks_);
}

bool CorvashRun::press_back(uint32_t timeout_ms) {
    running_ = false;
    return press_back_and_wait(timeout_ms);
}

void CorvashRun::finish() {
    leaks_ = control::finish();
}

VellanoRun::VellanoRun(Strings options) {
    error_ = control::boot(options);
    if (!error_.empty()) {
        return;
    }
    control::Entry entry = app_entry("vellano", vellano_app, error_);
    if (entry == nullptr) {
        control::finish();
        return;
    }
    control::start_app("vellano", entry);
    running_ = true;
    if (!control::wait_first_frame(5000)) {
        error_ = "Vellano drew no first frame";
    }
}

VellanoRun::~VellanoRun() {
    if (running_) {
        back();
    }
}

bool VellanoRun::back(uint32_t timeout_ms) {
    running_ = false;
    return end_app(timeout_ms, &leaks_);
}

Screen wait_for_screen(const Screen& expected, uint32_t timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        control::settle();
        Screen shown = screen_from_frame(control::frame_calls());
        if (shown == expected || std::chrono::steady_clock::now() > end) {
            return shown;
        }
        sim::control::pass_ms(5);
    }
}

bool soak_requested() {
    const char* value = std::getenv("FLIPSIM_SOAK");
    return value != nullptr && std::string(value) == "1";
}

} // namespace harness
