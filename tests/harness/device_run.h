// One run of an app on the simulated device for the fault and load tests and the benchmarks:
// boot with runner options, start the app, and at the end press Back, wait for the app and take
// the audit. Corvash runs get a fresh storage folder and a serial peer on UART 0's pty.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/device.h"
#include "tests/harness/reference.h"
#include "tests/harness/serial_peer.h"

#include "tests/support/files.h"

namespace harness {

using Strings = std::vector<std::string>;

using test_support::read_file;
inline std::string temp_dir(const char* prefix) {
    return test_support::make_temp_dir(prefix);
}

class CorvashRun {
  public:
    // Boots with options plus a fresh --storage folder, starts Corvash, waits until it has
    // drawn and taken UART 0, then connects the peer. error() is "" when all of that worked.
    explicit CorvashRun(Strings options = {});
    ~CorvashRun();

    const std::string& error() const { return error_; }
    SerialPeer& peer() { return *peer_; }
    // The capture file as the card holds it now.
    std::string capture() const;
    // Presses Back; true when the app returned 0 within timeout_ms. Then takes the audit.
    bool back(uint32_t timeout_ms = STALL_MS);
    // The two halves of back(): Back and the wait for the app, then the audit (which stops the
    // peripherals), for tests that look at the device in between.
    bool press_back(uint32_t timeout_ms = STALL_MS);
    void finish();
    // The audit's leak lines after back().
    const Strings& leaks() const { return leaks_; }

  private:
    std::string error_;
    std::string dir_;
    std::unique_ptr<SerialPeer> peer_;
    bool running_ = false;
    Strings leaks_;
};

// Boots with options and starts Vellano; error() is "" when it drew its first frame.
class VellanoRun {
  public:
    explicit VellanoRun(Strings options = {});
    ~VellanoRun();
    const std::string& error() const { return error_; }
    bool back(uint32_t timeout_ms = STALL_MS);
    const Strings& leaks() const { return leaks_; }

  private:
    std::string error_;
    bool running_ = false;
    Strings leaks_;
};

// Waits up to timeout_ms for Corvash's screen to show `expected` (the worker redraws after the
// echo, so a frame read right after the echo may be an older one); returns the last screen seen.
Screen wait_for_screen(const Screen& expected, uint32_t timeout_ms = STALL_MS);

// Waits until count() reaches target, letting the device run; false once it has not moved for
// stall_ms of simulated time.
template <typename Count>
bool wait_progress(Count count, uint64_t target, uint32_t stall_ms = STALL_MS) {
    uint64_t last = count();
    uint64_t moved = sim::uptime_ns();
    while (last < target) {
        sim::control::pass_ms(2);
        uint64_t now = count();
        if (now != last) {
            last = now;
            moved = sim::uptime_ns();
        } else if (sim::uptime_ns() - moved > static_cast<uint64_t>(stall_ms) * 1000000u) {
            return false;
        }
    }
    return true;
}

// Whether long soaks are asked for (FLIPSIM_SOAK=1, as `make soak` sets it).
bool soak_requested();

} // namespace harness
