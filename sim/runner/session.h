// One run of the simulated device as the runner drives it: the settings the core options give,
// option parsing and script dispatch over every module's tables, and boot. sim/control.h is the
// same session seen from the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/module.h"

namespace sim {

struct RunSettings {
    bool headless = false;
    std::string script_file;
    std::string script_text; // from -e
    std::string log_file;
    uint8_t log_level = 6;
    bool log_level_given = false;
    int scale = 4;
    std::string screenshot;
    uint32_t timeout_ms = 10000;
    bool timeout_given = false; // --timeout was on the command line
    std::string fap_file;       // run this device package instead of the host build
    std::string stats_file;     // with a package: guest instruction counts and stacks as JSON
    bool cpu_clock = false;     // with a package: each guest instruction takes a core cycle
    std::string gdb;            // with a package: serve a debugger here (a port or unix:PATH)
    bool gdb_wait = false;      // hold the app before its entry until a debugger attaches
    std::string coverage_file;  // with a package: the lines its guest code ran, as lcov
    // The timeout ends the whole run, script included (flipsim --headless); tests that boot
    // through sim/control.h drive the device as long as they need.
    bool bounded = false;
    std::string record_file; // --record: the interactive session as a script
    uint32_t linger_ms = 0;  // --linger: the device runs on this long after a headless app returns
    bool uart_crlf = false;  // --uart-crlf: Enter typed into UART 0 sends CR LF, not CR
    std::string log_header;  // the first line each run writes to its log file
    Pace pace = Pace::Default; // --realtime / --fast
    std::string transcript;    // --transcript: what the run showed, for comparing two builds
};

// Parses options (the core's and the peripherals' ones, from the modules' tables) and applies
// the peripherals' at once; the core's land in settings. Returns "" or an error message naming
// the option.
std::string parse_options(const std::vector<std::string>& args, RunSettings& settings);

// The options as (name, value) pairs, a switch's value "", in order; an unknown option, or one
// whose value is missing, ends the list (parse_options names those).
std::vector<std::pair<std::string, std::string>> option_pairs(const std::vector<std::string>& args);

// Where the core options write while parse_options runs (sim/runner/core_module.cpp).
RunSettings& parsing_settings();

// The settings of the device booted last.
RunSettings run_settings();
// What the modules of the booted run were started with (its deadline among them).
RunContext run_context();

// The options' help text, one per line, and the script commands' usage lines, both generated
// from the modules' tables.
std::string options_help();
std::string commands_help();

// Checks a tokenized line as its command will need it (the command, its arguments, the files it
// names) without running it. quoted, when known, tells which words were in quotes. Returns ""
// or the problem.
std::string check_command(const std::vector<std::string>& words,
                          const std::vector<bool>& quoted = {});
// Runs one tokenized line; what it prints goes to out. Returns "" or the problem.
std::string run_command(const std::vector<std::string>& words, std::string& out,
                        const std::vector<bool>& quoted = {});
// While a command's check or run is called: whether its argument index was written in quotes
// (false when the caller did not say).
bool argument_quoted(size_t index);

// The one way the runner waits: until holds() is true or ms have passed, whichever is first,
// and never past the booted run's deadline. holds is asked at once and then every few
// milliseconds; a wait for nothing passes []{ return false; }. Returns the last answer.
bool wait_until(const std::function<bool()>& holds, uint32_t ms);

// Starts the GUI service and every module; returns "" or the error (nothing left running).
std::string boot_device(const RunSettings& settings);
// True once every module of the last boot has started. An output a module opened at start is
// only emptied and written after that, so a boot that fails leaves it as it was.
bool device_booted();

} // namespace sim
