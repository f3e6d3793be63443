// One run of the simulated device as the runner drives it: the settings its options give, the
// script commands, and the app's start and end. sim/control.h is the same thing for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct RunSettings {
    bool headless = false;
    std::string script_file;
    std::string script_text; // from -e
    std::string log_file;
    uint8_t log_level = 6;
    int scale = 4;
    std::string screenshot;
    uint32_t timeout_ms = 10000;
    std::string fap_file;   // run this device package instead of the host build
    std::string stats_file; // with a package: guest instruction counts and stacks as JSON
};

// Parses options (core and peripheral ones) and applies the peripherals' at once. Returns ""
// or an error message naming the option.
std::string parse_options(const std::vector<std::string>& args, RunSettings& settings);

// The options' help text, one per line.
std::string options_help();
// The script commands' usage lines.
std::string commands_help();

// Checks that every line of a script names a known command. Returns "" or the problem.
std::string check_command(const std::vector<std::string>& words);
// Runs one tokenized line; output of frame/screen goes to out. Returns "" or the problem.
std::string run_command(const std::vector<std::string>& words, const RunSettings& settings,
                        std::string& out);

// Starts the GUI service and every peripheral; returns "" or the error.
std::string boot_device(const RunSettings& settings);

} // namespace sim
