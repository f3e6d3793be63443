// Scenario files: a script that says what it runs. The first line is `app NAME` (a built-in
// app) or `app PATH.fap` (a device package), then any `options ...` lines (runner options as
// on the command line, paths relative to the file), then script lines. `flipsim test`,
// `flipsim run` and `flipsim compare` take them.
#pragma once

#include <string>
#include <vector>

#include "sim/runner/script.h"

namespace sim {

struct Scenario {
    std::string file;                 // as given
    std::string app;                  // the built-in app's name, or the package's stem
    std::string package;              // PATH.fap as written, "" for a built-in app
    std::vector<std::string> options; // from the options lines, in order
    std::vector<ScriptLine> lines;    // the script after them
};

// Reads and parses a scenario file (the script lines are tokenized; their commands are checked
// when the run starts). Returns "" or "FILE:LINE: problem" ("FILE: problem" when unreadable).
std::string load_scenario(const std::string& file, Scenario& scenario);

// flipsim run FILE.scenario [options]: turns args into the run's own command line (the app,
// --headless, the package, the file's options, then the options given) and its script, and
// enters the file's folder, where its paths hold. Without --storage the run gets a new empty
// card: a temporary folder removed when the process ends, or --keep-card DIR (taken out of the
// options, DIR new or empty). Returns "" or the error with the exit status it calls for (1 for
// a bad command line, 2 for what the file says).
std::string scenario_command_line(std::vector<std::string>& args, std::vector<ScriptLine>& lines,
                                  std::string& origin, int& status);

// A path the scenario names (relative to its folder, where the run works) as it reads from
// where the command was run: "golden.png" of corvash/scenarios/x.scenario is
// "corvash/scenarios/golden.png". Other runs' paths are as they are.
std::string shown_path(const std::string& path);

// Whether a name is a scenario file's (ends in .scenario).
bool is_scenario_file(const std::string& path);

} // namespace sim
