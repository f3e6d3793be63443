// How a simulated peripheral plugs into the runner: its command-line options, its script
// commands, its start and stop, and its part of the interactive status line.
//
// Each peripheral (pins, UART, storage, notifications) defines one Module; sim/runner lists
// them all in one table, so adding a peripheral is one line there.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace sim {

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
    // Returns "" or an error message (the runner adds file and line).
    std::string (*run)(const std::vector<std::string>& args);
};

struct Module {
    const char* name;
    std::span<const Option> options;
    std::span<const ScriptCommand> commands;
    // After options are applied, before the app starts. Returns "" or an error message.
    std::string (*start)();
    // After the app has returned, before the audit.
    void (*stop)();
    // Interactive status line fragment, "" for none. Called often, from the front end.
    std::string (*status)();
    // Interactive key the Flipper keys do not use; returns true when handled.
    bool (*key)(int ch);
};

// Every peripheral module, in a fixed order.
std::span<const Module* const> modules();

} // namespace sim
