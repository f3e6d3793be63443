// How a part of the runner plugs in: its command-line options, its script commands, its start
// and stop, its part of the interactive status line and its extra keys.
//
// The runner's own core (run settings, keys, waits, frames) and each peripheral (pins, UART,
// storage, notifications) define one Module; sim/runner/modules.cpp lists them all in one
// table, so adding one is one line there, and the help text and the generated pages
// (sim/runner/reference.h) come from the tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

// How the simulated clock runs: as fast as the host allows, or held to the wall clock. By
// default headless runs go fast, and interactive ones and those with a live peer in real time.
enum class Pace { Default, Fast, Realtime };

// What the runner tells each module about the run it starts.
struct RunContext {
    bool headless = false;       // no terminal screen (flipsim --headless, and the tests)
    uint32_t timeout_ms = 10000; // --timeout: the bound for anything a script waits on
    // Device uptime in ns at which a headless run ends, however far its script has come; 0 for
    // none (interactive runs). Commands that wait or feed stop there.
    uint64_t deadline_ns = 0;
    uint8_t log_level = 6;        // --log-level: lines above it are dropped
    bool log_level_given = false; // the level was asked for, not the default
    Pace pace = Pace::Default;

    // True once the deadline has come (never without one).
    bool expired() const { return deadline_ns != 0 && uptime_ns() >= deadline_ns; }
    // Milliseconds left until the deadline, at most cap (cap without a deadline). Rounded up,
    // so that a wait this long, cut short by the deadline, ends at or after it.
    uint32_t ms_left(uint32_t cap) const {
        if (deadline_ns == 0) {
            return cap;
        }
        uint64_t now = uptime_ns();
        uint64_t left = now >= deadline_ns ? 0 : (deadline_ns - now + 999999u) / 1000000u;
        return left < cap ? static_cast<uint32_t>(left) : cap;
    }
};

struct Option {
    const char* name;  // "--pwm"
    const char* value; // placeholder shown in help ("C1=D,C0=D"), nullptr for a plain switch
    const char* help;
    // Returns "" or an error message naming the problem.
    std::string (*apply)(const char* value);
};

struct ScriptCommand {
    const char* name;  // "pwm"
    const char* usage; // "pwm <C0|C1> <duty %> [period ms]"
    // args excludes the command's name; quoted arguments arrive unescaped (raw bytes).
    // check looks at everything the command will need (numbers, ranges, names, the files it
    // reads or writes) without acting, so that a whole script is known good before the device
    // boots. Returns "" or an error message (the runner adds file and line).
    std::string (*check)(const std::vector<std::string>& args);
    // Acts; what the command prints goes to out. Returns "" or an error message.
    std::string (*run)(const std::vector<std::string>& args, std::string& out);
};

struct Module {
    const char* name;
    std::span<const Option> options;
    std::span<const ScriptCommand> commands;
    // After options are applied, before the app starts. Returns "" or an error message.
    std::string (*start)(const RunContext& run);
    // After the app has returned, before the audit.
    void (*stop)();
    // Interactive status line fragment, "" for none (also while nothing the app did makes it
    // worth showing). Called often, from the front end.
    std::string (*status)();
    // Interactive key the Flipper keys do not use. Returns the script line that does the same
    // (what --record writes: "tilt 2 0"), "" when the key is not the module's.
    std::string (*key)(int ch);
};

// Every module, the runner's core first, then the peripherals in a fixed order.
std::span<const Module* const> modules();

} // namespace sim
