// A command line as the shell would split it into words, for the tests that hand flipsim its
// arguments quoted as they would type them, so that such a run needs no shell of its own: the
// shell's start cost more CPU than many of the runs it started.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The words of line, the arguments of a command, when it uses nothing but blanks, single quotes,
// double quotes and backslashes, as the POSIX shell reads them; nullopt when the shell would do
// more than split and unquote (expand $ or a backquote, glob, redirect, start a list, a comment
// or a subshell), or the line ends inside quotes. A caller hands such a line to the shell.
// Not wordexp(3): it would expand $ and globs here, against the test's own environment and
// folder, where the child's shell expands them against the child's.
std::optional<std::vector<std::string>> plain_shell_words(const std::string& line);

} // namespace test_support
