// The pins' part of the runner: options (--pwm, --tilt, --vcd, --cycle-start, --irq-latency-us,
// --irq-jitter-us), script commands (pwm, tilt, vcd, idle), the interactive W/A/S/D tilt keys
// and the status line fragment.
//
// Options take effect when the device starts, before the app; without a signal option an
// interactive run starts with a level board (both pins at 50 %) and a headless one with both
// pins idle, so that scripts decide every edge they see.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "sim/device.h"
#include "sim/gpio/gpio.h"
#include "sim/gpio/stimulus.h"
#include "sim/module.h"

namespace sim::gpio {
namespace {

constexpr double kTiltStepDegrees = 2.0;
// Limits for a script's period. The lower one is 6400 ticks, so the rounded period handed to the
// stimulus can't be zero.
constexpr double kMinPeriodMs = 0.1;
constexpr double kMaxPeriodMs = 60000.0;
constexpr double kMaxLatencyUs = 1000000.0;

// Collects option values until start() applies them, and is replaced by a fresh one in stop(). The
// cycle start goes straight to set_cycle_start() instead.
struct Config {
    std::vector<std::function<void()>> at_start; // signal options, in the order given
    double latency_us = 0;
    double jitter_us = 0;
};

Config& config() {
    static Config instance;
    return instance;
}

// Accepts the text only if strtod() uses all of it and the result is finite: "12ms" stops at the
// 'm', while "inf", "nan" and "1e999" fail the finite test. value may be overwritten even when the
// answer is false.
bool parse_number(const std::string& text, double& value) {
    // Needed because strtod() on an empty text leaves end at its start, which the test below would
    // take for a complete number with the value 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

// Both ends count as valid, so 0 and 100 are accepted.
std::string parse_duty(const std::string& text, double& duty) {
    if (!parse_number(text, duty) || duty < 0.0 || duty > 100.0) {
        return "duty cycle '" + text + "' is not a percentage from 0 to 100";
    }
    return "";
}

// On an unknown name pin is set to -1, so it may serve as an index only after an empty return.
std::string parse_pin(const std::string& text, int& pin) {
    pin = pin_by_name(text);
    return pin < 0 ? "unknown pin '" + text + "' (pins: C0, C1)" : "";
}

// At 64 ticks a microsecond, 2.5 us gives 160 ticks. Callers pass values that parse_us() has held
// between 0 and 1000000, so the unsigned cast is in range.
uint64_t us_to_ticks(double us) {
    return static_cast<uint64_t>(std::llround(us * 64.0));
}

// Empty parts are kept and the result has at least one part: "1," gives "1" and an empty text,
// which parse_number() then refuses.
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
    for (const std::string& item : split(value, ',')) {
        size_t equals = item.find('=');
        int pin;
        double duty;
        // The first test must come first, as it keeps substr() from being given a position that
        // was not found. Either failure gets the same message showing the expected form.
        if (equals == std::string::npos || !parse_pin(item.substr(0, equals), pin).empty()) {
            return "expected C1=<duty>,C0=<duty>, not '" + item + "'";
        }
        if (std::string error = parse_duty(item.substr(equals + 1), duty); !error.empty()) {
            return error;
        }
        // pin and duty are copied into the action, which start() calls after this function has
        // returned.
        actions.push_back([pin, duty] { stimulus_pwm(pin, duty, kDefaultPeriodTicks); });
    }
    Config& c = config();
    c.at_start.insert(c.at_start.end(), actions.begin(), actions.end());
    return "";
}

std::string opt_tilt(const char* value) {
    std::vector<std::string> parts = split(value, ',');
    double x;
    double y;
    // The count is tested first, so parts[0] and parts[1] exist by the time they are read.
    if (parts.size() != 2 || !parse_number(parts[0], x) || !parse_number(parts[1], y)) {
        return "expected X,Y in degrees, not '" + std::string(value) + "'";
    }
    config().at_start.push_back([x, y] { stimulus_tilt(x, y); });
    return "";
}

// Loading happens here, so a bad file is refused as an option error; the action carries the loaded
// traces by value for start() to replay.
std::string opt_vcd(const char* value) {
    PinTraces traces;
    if (std::string error = vcd_load(value, PinSignals{"C0", "C1"}, traces); !error.empty()) {
        return error;
    }
    config().at_start.push_back([traces] { stimulus_replay(traces); });
    return "";
}

std::string opt_cycle_start(const char* value) {
    std::string text = value;
    // A bare "0x" is too short to count as hex, so it falls to the decimal digits and is refused
    // for its 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // strtoull() alone would let signs and leading spaces through, so every character is checked
    // first. Ten characters are enough for 4294967295, and even ten hex digits stay below 2^40, so
    // the conversion can't overflow.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of(allowed) != std::string::npos) {
        return "expected a counter value from 0 to 0xFFFFFFFF, not '" + text + "'";
    }
    unsigned long long start = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // Catches what the length test lets through, such as 4294967296, before the cast to 32 bits
    // would turn it into 0.
    if (start > 0xFFFFFFFFull) {
        return "expected a counter value from 0 to 0xFFFFFFFF, not '" + text + "'";
    }
    set_cycle_start(static_cast<uint32_t>(start));
    return "";
}

// Sets us only when the value is good: a refused option must not leave its value behind for
// the next boot.
std::string parse_us(const char* value, double& us) {
    // parse_number() writes its result even for text it refuses, as with the 12 in "12us", so it
    // is given a local and us is set only at the end.
    double parsed = 0;
    if (!parse_number(value, parsed) || parsed < 0.0 || parsed > kMaxLatencyUs) {
        return "expected microseconds from 0 to 1000000, not '" + std::string(value) + "'";
    }
    us = parsed;
    return "";
}

std::string opt_latency(const char* value) {
    return parse_us(value, config().latency_us);
}

std::string opt_jitter(const char* value) {
    return parse_us(value, config().jitter_us);
}

std::string cmd_pwm(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) {
        return "usage: pwm <C0|C1> <duty %> [period ms]";
    }
    int pin;
    double duty;
    // Used when no third argument is given; multiplying by kTicksPerMs below brings it back to the
    // default number of ticks.
    double period_ms = static_cast<double>(kDefaultPeriodTicks) / static_cast<double>(kTicksPerMs);
    if (std::string error = parse_pin(args[0], pin); !error.empty()) {
        return error;
    }
    if (std::string error = parse_duty(args[1], duty); !error.empty()) {
        return error;
    }
    // The count is tested first, so args[2] is read only when it exists and the default period
    // survives a two-argument call.
    if (args.size() == 3 && (!parse_number(args[2], period_ms) || period_ms < kMinPeriodMs ||
                             period_ms > kMaxPeriodMs)) {
        return "period '" + args[2] + "' is not a number of milliseconds from 0.1 to 60000";
    }
    stimulus_pwm(pin, duty, static_cast<uint64_t>(std::llround(period_ms * kTicksPerMs)));
    return "";
}

std::string cmd_tilt(const std::vector<std::string>& args) {
    double x;
    double y;
    // As in opt_tilt(), the count guards the indexing; a wrong count and an unreadable number both
    // give the usage line.
    if (args.size() != 2 || !parse_number(args[0], x) || !parse_number(args[1], y)) {
        return "usage: tilt <x degrees> <y degrees>";
    }
    stimulus_tilt(x, y);
    return "";
}

std::string cmd_vcd(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 3) {
        return "usage: vcd <file> [C1=<signal> C0=<signal>]";
    }
    // Signal names to look up, indexed by pin. They start as the pins' own names, so "vcd file"
    // alone looks for signals called C0 and C1.
    PinSignals signals{"C0", "C1"};
    for (size_t i = 1; i < args.size(); ++i) {
        size_t equals = args[i].find('=');
        int pin = equals == std::string::npos ? -1 : pin_by_name(args[i].substr(0, equals));
        // Without an '=' pin is already -1 and the second test is skipped; with one, it refuses an
        // assignment that has nothing after the sign.
        if (pin < 0 || equals + 1 == args[i].size()) {
            return "expected C1=<signal> or C0=<signal>, not '" + args[i] + "'";
        }
        signals[static_cast<size_t>(pin)] = args[i].substr(equals + 1);
    }
    // Traces are loaded in full before the replay call, so a file that fails to load leaves the
    // current signals as they are.
    PinTraces traces;
    if (std::string error = vcd_load(args[0], signals, traces); !error.empty()) {
        return error;
    }
    stimulus_replay(traces);
    return "";
}

std::string cmd_idle(const std::vector<std::string>& args) {
    int pin;
    if (args.size() != 1) {
        return "usage: idle <C0|C1>";
    }
    if (std::string error = parse_pin(args[0], pin); !error.empty()) {
        return error;
    }
    stimulus_idle(pin);
    return "";
}

// The delays are set before the stimulus starts; the signals follow once it is running, in option
// order, so a later option for the same pin has the last word.
std::string start() {
    Config& c = config();
    stimulus_set_latency(us_to_ticks(c.latency_us), us_to_ticks(c.jitter_us));
    stimulus_start();
    // Tests for signal options only: latency, jitter and cycle start add nothing to at_start, so
    // an interactive run with just those still begins level.
    if (c.at_start.empty() && !headless_run()) {
        stimulus_tilt(0.0, 0.0);
    }
    for (const auto& action : c.at_start) {
        action();
    }
    return "";
}

// Stops the stimulus before resetting the pins it drives, then drops the options and restores the
// default cycle start, which lives outside Config.
void stop() {
    stimulus_stop();
    pins_reset();
    config() = Config{};
    set_cycle_start(kDefaultCycleStart);
}

std::string status() {
    return stimulus_status();
}

// Returns true when the key was a tilt key and has been applied, false for any other. Steps are
// relative, so they add to a tilt set earlier by an option or a script.
bool key(int ch) {
    switch (ch) {
    case 'w':
    case 'W':
        stimulus_tilt_by(0.0, kTiltStepDegrees);
        return true;
    case 's':
    case 'S':
        stimulus_tilt_by(0.0, -kTiltStepDegrees);
        return true;
    case 'a':
    case 'A':
        stimulus_tilt_by(-kTiltStepDegrees, 0.0);
        return true;
    case 'd':
    case 'D':
        stimulus_tilt_by(kTiltStepDegrees, 0.0);
        return true;
    default:
        return false;
    }
}

const Option options[] = {
    {"--pwm", "C1=D,C0=D", "pins carry PWM of D % duty, 10 ms period", opt_pwm},
    {"--tilt", "X,Y", "pins carry the accelerometer's signals for this tilt in degrees", opt_tilt},
    {"--vcd", "FILE", "replay signals C1 and C0 of a value-change dump onto the pins", opt_vcd},
    {"--cycle-start", "N", "cycle counter at boot (default 0xF0000000: wraps after 4.2 s)",
     opt_cycle_start},
    {"--irq-latency-us", "US", "pin interrupts read the counter this late (default 0)",
     opt_latency},
    {"--irq-jitter-us", "US", "plus a random delay up to this (default 0)", opt_jitter},
};

// One function per command both checks the arguments and acts; each returns its error before
// making any stimulus call.
const ScriptCommand commands[] = {
    {"pwm", "pwm <C0|C1> <duty %> [period ms]", cmd_pwm},
    {"tilt", "tilt <x degrees> <y degrees>", cmd_tilt},
    {"vcd", "vcd <file> [C1=<signal> C0=<signal>]", cmd_vcd},
    {"idle", "idle <C0|C1>", cmd_idle},
};

} // namespace
} // namespace sim::gpio

namespace sim {

// W/S tilt the Y axis up and down, A/D the X axis; 2 degrees a press.
extern const Module gpio_module = {"gpio",     gpio::options, gpio::commands, gpio::start,
                                   gpio::stop, gpio::status,  gpio::key};

} // namespace sim
