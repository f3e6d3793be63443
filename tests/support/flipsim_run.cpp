// Runs flipsim as a child, directly or through the shell where its command line needs one, with
// its output captured to files beside the test's data.
#include "tests/support/flipsim_run.h"

#include <pty.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/child_run.h"
#include "tests/support/files.h"

namespace flipsim_test {
namespace {

// With FLIPSIM_FAP_DIR set (ctest's "fap" runs), every run of an app that has a device package
// runs that package from the folder instead of the host build; nothing else changes.
std::vector<std::string> package_options(const std::string& app) {
    const char* dir = std::getenv("FLIPSIM_FAP_DIR");
    if (dir == nullptr || (app != "vellano" && app != "corvash")) {
        return {};
    }
    return {"--fap", std::string(dir) + "/" + app + ".fap"};
}

std::string with_package(const std::string& arguments) {
    std::string app = arguments.substr(0, arguments.find(' '));
    std::vector<std::string> extra = package_options(app);
    if (extra.empty()) {
        return arguments;
    }
    return app + " " + extra[0] + " '" + extra[1] + "'" + arguments.substr(app.size());
}

} // namespace

RunResult run_flipsim(const std::string& folder, const std::string& given) {
    std::string arguments = with_package(given);
    test_support::ChildRun how;
    how.folder = folder;
    how.out = folder + "/.flipsim-stdout";
    how.err = folder + "/.flipsim-stderr";
    int status = test_support::run_command_line("'" FLIPSIM_PATH "' " + arguments, how);
    return {status, test_support::read_file(how.out), test_support::read_file(how.err)};
}

int spawn_flipsim_on_terminal(const std::string& folder, const std::vector<std::string>& arguments,
                              int* master, unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    pid_t pid = forkpty(master, nullptr, nullptr, &size);
    if (pid != 0) {
        return pid;
    }
    std::vector<char*> argv;
    std::string program = FLIPSIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    if (!copies.empty()) {
        std::vector<std::string> extra = package_options(copies[0]);
        copies.insert(copies.begin() + 1, extra.begin(), extra.end());
    }
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (chdir(folder.c_str()) != 0) {
        _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace flipsim_test
