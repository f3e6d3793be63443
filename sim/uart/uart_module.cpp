// UART 0 as a runner module and a peripheral of the board: its options (--uart-link,
// --uart-pacing, --uart-out), its script commands (uart, uart-file), its start and stop (the
// line on its host port, the pseudo-terminal), and its part of the status line.
#include <atomic>
#include <cstdio>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/host/input_file.h"
#include "sim/host/output_file.h"
#include "sim/module.h"
#include "sim/peripheral.h"
#include "sim/uart/control.h"
#include "sim/uart/uart_pty.h"
#include "sim/uart/uart_service.h"

namespace sim {
namespace {

struct ModuleState {
    // The run the module was started for: feeding waits for an app to take the line for at
    // most the run's timeout, and stops at the run's deadline.
    RunContext run;
    std::atomic<bool> taken_since_boot{false};
    // The line's host port, the same one across the device's boots.
    uart::PtyPort port;
};

ModuleState& state() {
    return device_part<ModuleState>();
}

RunContext& run_context() {
    return state().run;
}

// Waits for an app to take UART 0, then hands the bytes to the line, which delivers them at
// the line rate in interrupt context, stopping early when the run's deadline comes (the runner
// then ends the run as timed out).
std::string feed(const std::string& bytes) {
    const RunContext& run = run_context();
    uint32_t wait_ms = run.ms_left(run.timeout_ms);
    if (!uart::wait_for_app(wait_ms)) {
        return "no app took UART 0 within " + std::to_string(wait_ms) + " ms";
    }
    uart::receive_bytes_until(bytes, run.deadline_ns == 0 ? sched::NEVER : run.deadline_ns);
    return "";
}

std::atomic<bool>& taken_since_boot() {
    return state().taken_since_boot;
}

std::string apply_link(const char* value) {
    if (*value == '\0') {
        return "needs a path";
    }
    uart::settings().link = value;
    return "";
}

std::string apply_pacing(const char* value) {
    std::string text = value;
    if (text != "on" && text != "off") {
        return "must be on or off, not '" + text + "'";
    }
    uart::settings().pacing = text == "on";
    return "";
}

std::string apply_out(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    uart::settings().out_file = value;
    return "";
}

const Option options[] = {
    {"--uart-link", "PATH", "make PATH a symbolic link to UART 0's pseudo-terminal", apply_link},
    {"--uart-pacing", "on|off", "hold bytes to the line rate (default on)", apply_pacing},
    {"--uart-out", "FILE", "also append every byte sent on UART 0 to FILE", apply_out},
};

std::string check_uart(const std::vector<std::string>& args) {
    return args.size() == 1 ? "" : "usage: uart \"<bytes>\"";
}

std::string run_uart(const std::vector<std::string>& args, std::string&) {
    if (std::string error = check_uart(args); !error.empty()) {
        return error;
    }
    return feed(args[0]);
}

std::string check_uart_file(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return "usage: uart-file <file>";
    }
    return check_input_file(args[0]);
}

std::string run_uart_file(const std::vector<std::string>& args, std::string&) {
    if (args.size() != 1) {
        return "usage: uart-file <file>";
    }
    std::string bytes;
    if (std::string error = read_input_file(args[0], bytes); !error.empty()) {
        return error;
    }
    return feed(bytes);
}

const ScriptCommand commands[] = {
    {"uart", "uart \"<bytes with C escapes>\"", check_uart, run_uart},
    {"uart-file", "uart-file <file>", check_uart_file, run_uart_file},
};

std::string start(const RunContext& run) {
    run_context() = run;
    // Options count for the boot they were given for; the next boot starts from the defaults.
    uart::Settings given = uart::settings();
    uart::settings() = uart::Settings{};
    given.open_wait_ms = run.ms_left(run.timeout_ms);
    uart::PtyPort& port = state().port;
    uart::line_start(given, &port);
    std::string error = port.open({given.link, given.out_file, given.open_wait_ms,
                                   [](const std::string& what) { output_failed(what); }});
    if (!error.empty()) {
        uart::line_stop();
        return error;
    }
    taken_since_boot() = false;
    // A peer on the other end of the link talks in real time: so does the device, unless the
    // run asked for the fast clock.
    if (!given.link.empty() && run.pace == Pace::Default) {
        sched::set_realtime(true);
    }
    // Interactive runs show the path in the status line; a headless run prints it only when it
    // asked for the line (a link to it) or for the device's details (a debug log level).
    if (run.headless && (!given.link.empty() || (run.log_level_given && run.log_level >= 5))) {
        std::fprintf(stderr, "UART 0: %s\n", port.path().c_str());
        std::fflush(stderr);
    }
    return "";
}

void stop() {
    uart::line_stop();
    state().port.close();
}

// The rate and the owner matter once an app has taken the line (Corvash, not Vellano); the
// path is always worth showing, since the console writes the log there.
std::string status() {
    if (uart::callback_installed() || !uart::console_enabled()) {
        taken_since_boot() = true;
    }
    return taken_since_boot() ? uart::status() : "UART0 " + uart::pty_path();
}

} // namespace

extern const Module uart_module = {
    "uart", options, commands, start, stop, status, nullptr,
};

extern const Peripheral uart_peripheral = {"uart", &uart_module, nullptr, {}};

namespace uart {

uint64_t pty_writes() {
    return state().port.writes();
}

} // namespace uart

} // namespace sim
