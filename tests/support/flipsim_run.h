// Runs the flipsim runner as a separate process, the way a user or a CI script does, for the
// tests that check it from the outside.
#pragma once

#include <string>
#include <vector>

namespace flipsim_test {

struct RunResult {
    int status;      // exit status, -1 when the process did not exit normally
    std::string out; // standard output
    std::string err; // standard error
};

// Runs "flipsim <arguments>" (arguments already quoted for the shell) in folder.
RunResult run_flipsim(const std::string& folder, const std::string& arguments);

// Starts "flipsim <arguments...>" in folder on a new pseudo-terminal of columns x rows cells
// (140 x 45 unless given), as a person's terminal would run it. Returns the child's pid (or -1)
// and the terminal's master end.
int spawn_flipsim_on_terminal(const std::string& folder, const std::vector<std::string>& arguments,
                              int* master, unsigned short columns = 140, unsigned short rows = 45);

bool contains(const std::string& text, const std::string& part);

} // namespace flipsim_test
