// flipsim's commands over many scenario files: `flipsim test` runs each headless (in parallel,
// each a child flipsim of its own, so that runs share no process state or card folder), prints
// one line a run and a closing count, and writes a JUnit report when asked; `--both` and
// `flipsim compare` run each scenario on the host build and on the package and report the first
// way the two runs differ.
#pragma once

#include <string>
#include <vector>

namespace sim {

// True for the first words these commands take ("test", "compare").
bool is_scenario_runs_command(const std::string& word);

// The commands' lines for --help.
std::string scenario_runs_help();

// Runs the command; args[0] is its word. Returns the exit status: 0 all passed (and the builds
// agreed), 1 bad command line or no scenario found, 6 the report could not be written, 7 a run
// failed or the builds differed.
int scenario_runs_main(const std::vector<std::string>& args);

// The first way two card folders differ ("file apps_data/corvash/corvash_data.csv: ..."), or "".
std::string folder_difference(const std::string& host, const std::string& package);

} // namespace sim
