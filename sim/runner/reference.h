// The pages generated from the runner's own tables: the command-line reference (Markdown), the
// man page (roff) and the bash completion script. `flipsim --help-reference FORMAT` prints one;
// `make docs` writes them into docs/ and the docs.* tests fail when a committed copy differs,
// so an option, command or expectation added to a module's table reaches every page at the next
// regeneration, and one without a description stops it.
#pragma once

#include <span>
#include <string>

namespace sim {

struct ExitStatus {
    int code;
    const char* meaning;
};

// flipsim's exit statuses, for --help and the pages.
std::span<const ExitStatus> exit_statuses();

// The page in FORMAT ("markdown", "man", "bash", or "apps": the listed apps one a line, which
// the completion asks the installed flipsim for). Returns "" and sets error for an unknown
// format or a script command or expectation that has no description.
std::string reference_page(const std::string& format, std::string& error);

// "flipsim 1.0.0 (v1.0.0-12-gabcdef)": the project's version and, when the build had it, the
// tree's git describe.
std::string version_line();

} // namespace sim
