// Children started with posix_spawn and waited for on a pidfd (see child_run.h).
#include "tests/support/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "tests/support/shell_words.h"

// Starts a program with its own folder, environment and output files, waits for it and turns the
// way it ended into one number. A command line is first split into words. If that succeeds the
// words are spawned directly, otherwise /bin/sh gets the whole line. Both routes meet in
// run_child, which alone spawns, applies the time bound and reaps.
extern char** environ;

namespace test_support {
namespace {

// The test's environment with the given entries in place of any of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : added) {
            // Compares up to and including the '=', so "PATH=/x" (5 characters) replaces
            // "PATH=/bin" but not "PATHS=1". Each added entry therefore needs an '='.
            replaced =
                replaced || entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
        }
        if (!replaced) {
            entries.push_back(entry);
        }
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

// The result points into the strings, which must outlive it and stay unchanged. The closing null
// ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

int wait_status(pid_t pid) {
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

int run_child(const std::vector<std::string>& words, const ChildRun& how) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added, so relative output paths are resolved inside the
    // folder.
    if (!how.folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
    }
    constexpr int CREATE = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, how.out.c_str(), CREATE, 0644);
    // Sharing one descriptor shares its file offset. Opening the path twice would let the two
    // streams overwrite each other.
    if (how.err == how.out) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, how.err.c_str(), CREATE, 0644);
    }
    std::vector<std::string> argv_strings = words;
    std::vector<std::string> env_strings = environment_with(how.env);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    if (how.bound_ms > 0) {
        // The pidfd becomes readable when the child ends: no poll loop on waitpid.
        // By its system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd ended{pidfd, POLLIN, 0};
        int ready = 0;
        while (pidfd >= 0 && (ready = ::poll(&ended, 1, how.bound_ms)) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child so no zombie stays. Its own status, 128 + 9 = 137, gives way
            // to 124.
            wait_status(pid);
            return 124;
        }
    }
    return wait_status(pid);
}

int run_command_line(const std::string& line, const ChildRun& how) {
    if (std::optional<std::vector<std::string>> words = plain_shell_words(line)) {
        // A line with no words starts nothing and counts as success.
        return words->empty() ? 0 : run_child(*words, how);
    }
    return run_child({"/bin/sh", "-c", line}, how);
}

} // namespace test_support
