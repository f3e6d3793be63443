// The pins' part of the runner: options (--pwm, --tilt, --vcd, --cycle-start, --irq-latency-us,
// --irq-jitter-us), script commands (pwm, tilt, vcd, idle), the interactive W/A/S/D tilt keys
// and the status line fragment.
//
// Options take effect when the device starts, before the app; without a signal option an
// interactive run starts with a level board (both pins at 50 %) and a headless one with both
// pins idle, so that scripts decide every edge they see.
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/gpio/gpio_service.h"
#include "sim/gpio/stimulus.h"
#include "sim/module.h"
#include "sim/peripheral.h"
#include "sim/runner/parse.h"

namespace sim::gpio {
namespace {

constexpr double TILT_STEP_DEGREES = 2.0;
// Script periods are held to this range before they become ticks: 0.1 ms is 6400 ticks, so
// rounding can't yield a zero period, and 60000 ms is 3,840,000,000 ticks.
constexpr double MIN_PERIOD_MS = 0.1;
constexpr double MAX_PERIOD_MS = 60000.0;
// One second, or 64,000,000 ticks, which keeps the rounding in us_to_ticks() far from overflow.
constexpr double MAX_LATENCY_US = 1000000.0;
// The board tilts at most a quarter turn each way, as the W/A/S/D keys allow.
constexpr double MAX_TILT_DEGREES = 90.0;

// Holds what the options asked for until start() applies it; stop() puts a fresh one in its place,
// so nothing carries over to the next boot. The cycle start is not kept here, as opt_cycle_start()
// hands it on at once.
struct Config {
    std::vector<std::function<void()>> at_start; // signal options, in the order given
    double latency_us = 0;
    double jitter_us = 0;
    uint64_t seed = DEFAULT_JITTER_SEED;
};

Config& config() {
    return device_part<Config>();
}

std::string parse_tilt(const std::string& text, double& degrees) {
    return parse_real(text, -MAX_TILT_DEGREES, MAX_TILT_DEGREES, "a tilt in degrees", degrees);
}

std::string parse_duty(const std::string& text, double& duty) {
    return parse_real(text, 0.0, 100.0, "a duty cycle in %", duty);
}

// Writes pin even on failure, as -1, so a caller must see an empty return before using it as an
// index.
std::string parse_pin(const std::string& text, int& pin) {
    pin = pin_by_name(text);
    return pin < 0 ? "unknown pin '" + text + "' (pins: C0, C1)" : "";
}

uint64_t us_to_ticks(double us) {
    return static_cast<uint64_t>(std::llround(us * 64.0));
}

// Gives at least one part and keeps empty ones: "a,,b" yields three parts and an empty text yields
// one. A trailing comma in --pwm therefore reaches the item check and is refused there.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string opt_pwm(const char* value) {
    // All items are read before any is kept, so a bad one leaves nothing behind.
    std::vector<std::function<void()>> actions;
    // Marks the pins that got a duty, for the notice below. A pin named twice queues two actions,
    // and the later one runs last.
    bool named[PIN_COUNT] = {};
    for (const std::string& item : split(value, ',')) {
        size_t equals = item.find('=');
        int pin;
        double duty;
        // The message from parse_pin() is dropped in favour of one that shows the whole expected
        // form, so "C2=50" and "50" are answered alike.
        if (equals == std::string::npos || !parse_pin(item.substr(0, equals), pin).empty()) {
            return "expected C1=<duty>,C0=<duty>, not '" + item + "'";
        }
        if (std::string error = parse_duty(item.substr(equals + 1), duty); !error.empty()) {
            return error;
        }
        named[pin] = true;
        // Captured by value, because the action runs in start(), long after these locals are gone.
        actions.push_back([pin, duty] { stimulus_pwm(pin, duty, DEFAULT_PERIOD_TICKS); });
    }
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if (!named[pin]) {
            std::fprintf(stderr, "flipsim: --pwm names no duty for %s: it stays idle (low)\n",
                         pin_name(pin));
        }
    }
    // Added to the end rather than replacing the list, so several signal options run in the order
    // they were given.
    Config& c = config();
    c.at_start.insert(c.at_start.end(), actions.begin(), actions.end());
    return "";
}

std::string opt_tilt(const char* value) {
    std::vector<std::string> parts = split(value, ',');
    double x;
    double y;
    if (parts.size() != 2) {
        return "expected X,Y in degrees, not '" + std::string(value) + "'";
    }
    // Each pair holds a copy of the text and a pointer to its target, so writing through the
    // pointer fills x and y. The first bad part returns before anything is queued.
    for (auto [text, degrees] : {std::pair{parts[0], &x}, std::pair{parts[1], &y}}) {
        if (std::string error = parse_tilt(text, *degrees); !error.empty()) {
            return error;
        }
    }
    config().at_start.push_back([x, y] { stimulus_tilt(x, y); });
    return "";
}

// The dump is loaded while options are read, so a file that fails to load is refused before the
// device starts. The action keeps its own copy of the traces, and start() does not load the file
// again.
std::string opt_vcd(const char* value) {
    PinTraces traces;
    if (std::string error = vcd_load(value, PinSignals{"C0", "C1"}, traces); !error.empty()) {
        return error;
    }
    config().at_start.push_back([traces] { stimulus_replay(traces); });
    return "";
}

std::string opt_cycle_start(const char* value) {
    uint64_t start = 0;
    if (std::string error = parse_integer(value, 0, 0xFFFFFFFFull, "a counter value", start);
        !error.empty()) {
        return error;
    }
    // The bound above makes this narrowing lossless. The value takes effect here and now, not in
    // start(), which is why stop() has to restore the default itself.
    set_cycle_start(static_cast<uint32_t>(start));
    return "";
}

// Sets us only when the value is good: a refused option must not leave its value behind for
// the next boot.
std::string parse_us(const char* value, double& us) {
    return parse_real(value, 0.0, MAX_LATENCY_US, "microseconds", us);
}

// Kept in microseconds; start() converts it to ticks.
std::string opt_latency(const char* value) {
    return parse_us(value, config().latency_us);
}

std::string opt_jitter(const char* value) {
    return parse_us(value, config().jitter_us);
}

std::string opt_seed(const char* value) {
    return parse_integer(value, 0, UINT64_MAX, "a seed", config().seed);
}

// Each command's arguments, read the same way for its check and for its run.
struct PwmArgs {
    int pin = 0;
    double duty = 0;
    // The default period expressed in milliseconds, so that cmd_pwm() can convert a given period
    // and an omitted one back to ticks in the same way.
    double period_ms =
        static_cast<double>(DEFAULT_PERIOD_TICKS) / static_cast<double>(TICKS_PER_MS);
};

// With two arguments period_ms is left as it was, so callers pass a fresh PwmArgs. After an error
// some fields may already be set and none should be used.
std::string parse_pwm(const std::vector<std::string>& args, PwmArgs& pwm) {
    if (args.size() < 2 || args.size() > 3) {
        return "usage: pwm <C0|C1> <duty %> [period ms]";
    }
    if (std::string error = parse_pin(args[0], pwm.pin); !error.empty()) {
        return error;
    }
    if (std::string error = parse_duty(args[1], pwm.duty); !error.empty()) {
        return error;
    }
    if (args.size() == 3) {
        return parse_real(args[2], MIN_PERIOD_MS, MAX_PERIOD_MS, "a period in ms", pwm.period_ms);
    }
    return "";
}

// Parses into a throwaway and never touches the stimulus, so a script can be checked without any
// effect on the pins.
std::string check_pwm(const std::vector<std::string>& args) {
    PwmArgs pwm;
    return parse_pwm(args, pwm);
}

// Parses the arguments again, since the check keeps nothing from its own pass.
std::string cmd_pwm(const std::vector<std::string>& args, std::string&) {
    PwmArgs pwm;
    if (std::string error = parse_pwm(args, pwm); !error.empty()) {
        return error;
    }
    // Rounded rather than cut off: 0.12345 ms is 7900.8 ticks and becomes 7901.
    stimulus_pwm(pwm.pin, pwm.duty,
                 static_cast<uint64_t>(std::llround(pwm.period_ms * TICKS_PER_MS)));
    return "";
}

// x may be set although y turns out bad, so callers use neither until the returned text is empty.
std::string parse_tilt_args(const std::vector<std::string>& args, double& x, double& y) {
    if (args.size() != 2) {
        return "usage: tilt <x degrees> <y degrees>";
    }
    if (std::string error = parse_tilt(args[0], x); !error.empty()) {
        return error;
    }
    return parse_tilt(args[1], y);
}

std::string check_tilt(const std::vector<std::string>& args) {
    double x;
    double y;
    return parse_tilt_args(args, x, y);
}

std::string cmd_tilt(const std::vector<std::string>& args, std::string&) {
    double x;
    double y;
    if (std::string error = parse_tilt_args(args, x, y); !error.empty()) {
        return error;
    }
    stimulus_tilt(x, y);
    return "";
}

// Reading the dump is the check: a file that does not load fails the script before boot.
std::string parse_vcd(const std::vector<std::string>& args, PinTraces& traces) {
    if (args.empty() || args.size() > 3) {
        return "usage: vcd <file> [C1=<signal> C0=<signal>]";
    }
    PinSignals signals{"C0", "C1"};
    // Starts after the file name. The assignments may come in either order, a pin left out keeps
    // its own name as the signal, and for a pin given twice the last one counts.
    for (size_t i = 1; i < args.size(); ++i) {
        size_t equals = args[i].find('=');
        int pin = equals == std::string::npos ? -1 : pin_by_name(args[i].substr(0, equals));
        // A missing '=' has already made pin -1, so the second test runs only with a real
        // position. It refuses an empty signal: in "C1=" the sign is at 2, and 2 + 1 equals the
        // length 3.
        if (pin < 0 || equals + 1 == args[i].size()) {
            return "expected C1=<signal> or C0=<signal>, not '" + args[i] + "'";
        }
        // Only the first '=' separates, so "C1=a=b" asks for the signal "a=b". PinSignals is
        // indexed like the pins, C0 at 0 and C1 at 1.
        signals[static_cast<size_t>(pin)] = args[i].substr(equals + 1);
    }
    return vcd_load(args[0], signals, traces);
}

std::string check_vcd(const std::vector<std::string>& args) {
    PinTraces traces;
    return parse_vcd(args, traces);
}

// Loads the dump a second time, so the file must still be there when the command runs, and the
// command can fail even though its check passed.
std::string cmd_vcd(const std::vector<std::string>& args, std::string&) {
    PinTraces traces;
    if (std::string error = parse_vcd(args, traces); !error.empty()) {
        return error;
    }
    stimulus_replay(traces);
    return "";
}

std::string parse_idle(const std::vector<std::string>& args, int& pin) {
    if (args.size() != 1) {
        return "usage: idle <C0|C1>";
    }
    return parse_pin(args[0], pin);
}

std::string check_idle(const std::vector<std::string>& args) {
    int pin;
    return parse_idle(args, pin);
}

std::string cmd_idle(const std::vector<std::string>& args, std::string&) {
    int pin;
    if (std::string error = parse_idle(args, pin); !error.empty()) {
        return error;
    }
    stimulus_idle(pin);
    return "";
}

// Latency and seed are handed over before the stimulus starts, and the signals are set up after
// it.
std::string start(const RunContext& run) {
    Config& c = config();
    stimulus_set_latency(us_to_ticks(c.latency_us), us_to_ticks(c.jitter_us));
    stimulus_set_seed(c.seed);
    stimulus_start();
    // Only signal options fill at_start, so an interactive run given just a latency, jitter, seed
    // or cycle start still gets the level board.
    if (c.at_start.empty() && !run.headless) {
        stimulus_tilt(0.0, 0.0);
    }
    for (const auto& action : c.at_start) {
        action();
    }
    return "";
}

// Power-on: no signal, the pins low and unconfigured, the options' settings forgotten.
void reset() {
    stimulus_stop();
    pins_reset();
    config() = Config{};
    set_cycle_start(DEFAULT_CYCLE_START);
}

void stop() {
    reset();
}

// The pins' signals matter only to an app that has set the pins up (Vellano, not Corvash).
std::string status() {
    return pin_history().empty() ? "" : stimulus_status();
}

// Reads the tilt back from the stimulus instead of adding up key presses, so the line shows where
// the board now stands.
std::string tilt_line() {
    double x = 0;
    double y = 0;
    stimulus_tilt_now(x, y);
    char line[48];
    // %g drops trailing zeros, so a level board after one W press gives "tilt 0 2". Two such
    // numbers fit easily in the buffer.
    std::snprintf(line, sizeof line, "tilt %g %g", x, y);
    return line;
}

// Returns the new tilt as text, or an empty string for a key that is not one of the tilt keys.
std::string key(int ch) {
    switch (ch) {
    case 'w':
    case 'W':
        stimulus_tilt_by(0.0, TILT_STEP_DEGREES);
        return tilt_line();
    case 's':
    case 'S':
        stimulus_tilt_by(0.0, -TILT_STEP_DEGREES);
        return tilt_line();
    case 'a':
    case 'A':
        stimulus_tilt_by(-TILT_STEP_DEGREES, 0.0);
        return tilt_line();
    case 'd':
    case 'D':
        stimulus_tilt_by(TILT_STEP_DEGREES, 0.0);
        return tilt_line();
    default:
        return "";
    }
}

const Option options[] = {
    {"--pwm", "C1=D,C0=D", "pins carry PWM of D % duty, 10 ms period", opt_pwm},
    {"--tilt", "X,Y", "pins carry the accelerometer's signals for this tilt (-90 to 90 degrees)",
     opt_tilt},
    {"--vcd", "FILE", "replay signals C1 and C0 of a value-change dump onto the pins", opt_vcd},
    {"--cycle-start", "N", "cycle counter at boot (default 0xF0000000: wraps after 4.2 s)",
     opt_cycle_start},
    {"--irq-latency-us", "US", "pin interrupts read the counter this late (default 0)",
     opt_latency},
    {"--irq-jitter-us", "US", "plus a random delay up to this (default 0)", opt_jitter},
    {"--seed", "N", "what the jitter's random delays are drawn from (default 24301)", opt_seed},
};

// Each entry pairs a check with a run function; both go through the same parser, so they accept
// the same arguments.
const ScriptCommand commands[] = {
    {"pwm", "pwm <C0|C1> <duty %> [period ms]", check_pwm, cmd_pwm},
    {"tilt", "tilt <x degrees> <y degrees>", check_tilt, cmd_tilt},
    {"vcd", "vcd <file> [C1=<signal> C0=<signal>]", check_vcd, cmd_vcd},
    {"idle", "idle <C0|C1>", check_idle, cmd_idle},
};

} // namespace
} // namespace sim::gpio

namespace sim {

// W/S tilt the Y axis up and down, A/D the X axis; 2 degrees a press.
extern const Module gpio_module = {"gpio",     gpio::options, gpio::commands, gpio::start,
                                   gpio::stop, gpio::status,  gpio::key};

// Header pins C0 and C1 with port C's registers in the guest's address space.
extern const Peripheral gpio_peripheral = {
    "gpio",
    &gpio_module,
    gpio::reset,
    {gpio::PORT_C_ADDRESS, gpio::PORT_WINDOW_SIZE, gpio::port_read, gpio::port_write},
};

} // namespace sim
