// Runs flipsim as a child, directly or through the shell where its command line needs one, with
// its output captured to files beside the test's data.
#include "tests/support/flipsim_run.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tests/support/files.h"
#include "tests/support/shell_words.h"

extern char** environ;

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

// flipsim with words as its arguments, in folder, its standard output and error to the files;
// the wait status as the shell would report it (128 + N for a run a signal ended), -1 when it
// could not start.
int spawn_flipsim(const std::string& folder, std::vector<std::string> words,
                  const std::string& out_file, const std::string& err_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string program = FLIPSIM_PATH;
    std::vector<char*> argv = {program.data()};
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

} // namespace

RunResult run_flipsim(const std::string& folder, const std::string& given) {
    std::string arguments = with_package(given);
    std::string out_file = folder + "/.flipsim-stdout";
    std::string err_file = folder + "/.flipsim-stderr";
    int status = -1;
    // Most command lines only quote; those that ask more of the shell (a redirection, a
    // command's output as a word) get one.
    if (std::optional<std::vector<std::string>> words =
            test_support::plain_shell_words(arguments)) {
        status = spawn_flipsim(folder, *words, out_file, err_file);
    } else {
        std::string command = "cd '" + folder + "' && " FLIPSIM_PATH " " + arguments + " >'" +
                              out_file + "' 2>'" + err_file + "'";
        int raw = std::system(command.c_str());
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return {status, test_support::read_file(out_file), test_support::read_file(err_file)};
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
