// Runs a program as a child of the test without a shell in between: the shell's own start
// costs more CPU than many of the runs the tests make. For tests that run flipsim or the tools
// that read its outputs.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ChildRun {
    std::string folder;            // where it runs; "" for the test's own folder
    std::vector<std::string> env;  // "NAME=value" entries added to the test's environment
    std::string out = "/dev/null"; // standard output goes to this file (made or emptied)
    std::string err = "/dev/null"; // standard error: the same path as out puts both in one file
    int bound_ms = 0;              // killed once it has run this long; 0 for no bound
};

// Runs words[0] (a path, or a name looked up in PATH) with words as its arguments, and waits
// for it. The status as the shell reports it: the exit status, 128 + N when signal N ended it,
// 124 when it was killed at its bound (as timeout(1) says), -1 when it could not start.
int run_child(const std::vector<std::string>& words, const ChildRun& how = {});

// Runs a command line quoted as for the shell the same way: split by plain_shell_words and
// started directly, or by sh -c where it needs the shell (a redirection, an expansion).
int run_command_line(const std::string& line, const ChildRun& how = {});

} // namespace test_support
