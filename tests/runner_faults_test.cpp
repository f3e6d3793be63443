// The runner under bad input and hostile surroundings, from the outside: inputs it cannot
// read, control bytes in what it quotes, runs that must end at --timeout, outputs that fail,
// the --uart-link path, and the ending signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;
using test_support::read_file;
using Result = flipsim_test::RunResult;
using Clock = std::chrono::steady_clock;

std::string temp_dir() {
    return test_support::make_temp_dir("flipsim-faults");
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// Runs a whole shell command line with flipsim's own stdout left to the caller's redirection.
int shell_status(const std::string& dir, const std::string& command) {
    int raw = std::system(("cd '" + dir + "' && " + command).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(RunnerFaults, InputsThatCannotBeReadAreRefusedAtOnce) {
    std::string dir = temp_dir();
    ::mkdir((dir + "/folder").c_str(), 0755);
    write_bytes(dir + "/big.script", std::string((16u << 20) + 1, '\n'));
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"script is a folder", "demo --headless --script folder", 1, "is a folder, not a file"},
        {"script is a device", "demo --headless --script /dev/zero", 1,
         "'/dev/zero': is not a regular file"},
        {"script past the limit", "demo --headless --script big.script", 1,
         "is larger than 16 MiB"},
        {"uart-file on a folder", "corvash --headless -e 'uart-file folder'", 2,
         "-e:1: cannot read 'folder': is a folder, not a file"},
        {"uart-file on a device", "corvash --headless -e 'key back; uart-file /dev/zero'", 2,
         "-e:2: cannot read '/dev/zero': is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Refused before anything ran: no boot, so no pty line and no audit.
        EXPECT_FALSE(contains(r.err, "UART 0:")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(RunnerFaults, MessagesNeverCarryRawControlBytes) {
    std::string dir = temp_dir();
    write_bytes(dir + "/nul.script", std::string("frame\nab\0cd\n", 12));
    write_bytes(dir + "/newline.script", "uart \"abc\\\ndef\"\n");
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"escape sequence", "demo --headless -e \"$(printf '\\033[2Jzap')\"",
         "-e:1: unknown command '\\x1b[2Jzap'"},
        {"NUL byte", "demo --headless --script nul.script",
         "nul.script:2: unknown command 'ab\\x00cd'"},
        {"backslash before a newline", "corvash --headless --script newline.script",
         "newline.script:1: unterminated string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "flipsim: " + c.message + "\n");
    }
}

TEST(RunnerFaults, TimeoutEndsTheWholeRunAndKeepsTheLastFrame) {
    std::string dir = temp_dir();
    write_bytes(dir + "/long.bin", std::string(100000, 'x')); // about 9 s at the line rate
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"a long wait", "demo --headless --timeout 300 --screenshot wait.png -e 'wait 3600000'",
         "within 300 ms (--timeout) (at -e:1)"},
        {"a long feed",
         "corvash --headless --timeout 500 --screenshot feed.png -e 'uart-file long.bin'",
         "within 500 ms (--timeout) (at -e:1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
    EXPECT_EQ(read_file(dir + "/wait.png").substr(1, 3), "PNG");
    EXPECT_EQ(read_file(dir + "/feed.png").substr(1, 3), "PNG");
}

TEST(RunnerFaults, FailedOutputsEndWithStatusSix) {
    std::string dir = temp_dir();
    const std::string flipsim = FLIPSIM_PATH;
    struct Case {
        const char* name;
        std::string command;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"stdout full", flipsim + " demo --headless -e 'frame; key back' >/dev/full", 6,
         "cannot write standard output"},
        {"stdout closed", flipsim + " demo --headless -e 'frame; key back' >&-", 6,
         "cannot write standard output"},
        {"log full", flipsim + " demo --headless --log /dev/full -e 'key ok; key back' >out", 6,
         "cannot write the log file '/dev/full'"},
        {"uart-out full",
         flipsim + " corvash --headless --uart-out /dev/full -e 'uart \"hi\"; wait 50; key back'"
                   " >out",
         6, "--uart-out: cannot write '/dev/full'"},
        {"screenshot into no folder",
         flipsim + " demo --headless --screenshot none/shot.png -e 'key back' >out", 1,
         "cannot write screenshot 'none/shot.png': no folder 'none'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = shell_status(dir, c.command + " 2>err");
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(read_file(dir + "/err"), c.message)) << read_file(dir + "/err");
    }
}

TEST(RunnerFaults, UartLinkTouchesNothingThatIsNotItsOwn) {
    std::string dir = temp_dir();
    write_bytes(dir + "/file", "keep me");
    ASSERT_EQ(::symlink("/etc/hostname", (dir + "/elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/pts/999999", (dir + "/stale").c_str()), 0);
    // A live pseudo-terminal, as another runner's link would lead to.
    int other = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::grantpt(other), 0);
    ASSERT_EQ(::unlockpt(other), 0);
    std::string other_pts = ::ptsname(other);
    ASSERT_EQ(::symlink(other_pts.c_str(), (dir + "/live").c_str()), 0);

    struct Case {
        const char* name;
        const char* path;
        std::string message;
    };
    const Case refused[] = {
        {"a file", "file", "exists and is not a symbolic link"},
        {"a link elsewhere", "elsewhere", "not to a pseudo-terminal; it is left as it is"},
        {"a live runner's link", "live", "a pseudo-terminal in use"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Result r = flipsim_test::run_flipsim(dir, std::string("demo --headless --uart-link ") +
                                                      c.path + " -e 'key back'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(read_file(dir + "/file"), "keep me");
    EXPECT_EQ(link_target(dir + "/elsewhere"), "/etc/hostname");
    EXPECT_EQ(link_target(dir + "/live"), other_pts);
    ::close(other);

    // A stale link of its own kind is taken over, and removed again at the end.
    Result r = flipsim_test::run_flipsim(
        dir, "demo --headless --uart-link stale --log-level info -e 'key back'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(dir + "/stale"));
}

// Waits until the path exists, at most limit.
bool wait_for(const std::string& path, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!exists(path)) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads what the child writes until it ends (or the limit passes).
std::string drain(int master, std::chrono::seconds limit) {
    std::string seen;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
}

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, RemovesTheLinkRestoresTheTerminalAndEndsByTheSignal) {
    std::string dir = temp_dir();
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "interactive" : "headless");
        std::vector<std::string> arguments = {"demo", "--uart-link", "line"};
        if (!interactive) {
            arguments.insert(arguments.end(),
                             {"--headless", "--timeout", "60000", "-e", "wait 60000"});
        }
        int master = -1;
        int pid = flipsim_test::spawn_flipsim_on_terminal(dir, arguments, &master);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for(dir + "/line", std::chrono::seconds(10)));
        // Let the front end take the terminal over before the signal comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(pid, GetParam()), 0);
        std::string seen = drain(master, std::chrono::seconds(3));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
        EXPECT_FALSE(exists(dir + "/line")) << "the link outlived the run";
        termios mode{};
        ASSERT_EQ(::tcgetattr(master, &mode), 0);
        EXPECT_NE(mode.c_lflag & ICANON, 0u) << "the terminal was left raw";
        EXPECT_NE(mode.c_lflag & ECHO, 0u) << "the terminal was left without echo";
        if (interactive) {
            EXPECT_TRUE(contains(seen, "\x1b[?1049l")) << "still in the alternate screen";
            EXPECT_TRUE(contains(seen, "\x1b[?25h")) << "the cursor stayed hidden";
        }
        ::close(master);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(sigabbrev_np(param.param));
                         });

} // namespace
