// The runner's live screen and its recordings from the outside: the picture follows the
// terminal's size, an idle device writes (almost) nothing, --render mono sends no colour, and
// --trace / --uart-log write their files or fail cleanly before anything runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using test_support::read_file;

const std::string& temp_dir() {
    static const std::string dir = test_support::make_temp_dir("flipsim-screen");
    return dir;
}

// Appends what the terminal receives within `span`; false when the child's side closed.
bool read_for(int master, std::string& seen, std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 20) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Appends what the terminal receives until nothing has come for `quiet`, or `limit` has passed.
void read_until_quiet(int master, std::string& seen, std::chrono::milliseconds quiet,
                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t before = std::string::npos;
    while (seen.size() != before && std::chrono::steady_clock::now() < deadline) {
        before = seen.size();
        if (!read_for(master, seen, quiet)) {
            return;
        }
    }
}

// Reads until the text contains want; at most 10 s, so a hang fails instead of blocking.
bool read_until(int master, std::string& seen, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (!read_for(master, seen, std::chrono::milliseconds(50))) {
            break;
        }
    }
    return seen.find(want) != std::string::npos;
}

class LiveScreen : public ::testing::Test {
  protected:
    void start(std::vector<std::string> arguments) {
        pid_ = flipsim_test::spawn_flipsim_on_terminal(temp_dir(), arguments, &master_);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(read_until(master_, seen_, "demo: running")) << seen_;
    }
    void resize(unsigned short cols, unsigned short rows) {
        winsize size{};
        size.ws_col = cols;
        size.ws_row = rows;
        ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
        seen_.clear();
    }
    // Back ends the demo app, q the session; the runner exits with the audit.
    void end() {
        ASSERT_EQ(write(master_, "\x7f", 1), 1);
        ASSERT_TRUE(read_until(master_, seen_, "demo returned 0, audit: clean")) << seen_;
        ASSERT_EQ(write(master_, "q", 1), 1);
        EXPECT_TRUE(read_until(master_, seen_, "audit: clean\r\n")) << seen_;
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    int pid_ = -1;
    int master_ = -1;
    std::string seen_;
};

TEST_F(LiveScreen, FollowsTheTerminalsSizeDownToAOneLineMessage) {
    start({"demo"});
    // The demo's screen has text: half blocks at 140 x 45.
    EXPECT_NE(seen_.find("\u2580"), std::string::npos);
    resize(100, 40);
    ASSERT_TRUE(read_until(master_, seen_, "\u2598")) << "quadrant cells: " << seen_;
    EXPECT_TRUE(read_until(master_, seen_, "demo: running"));
    resize(80, 24);
    ASSERT_TRUE(read_until(master_, seen_, "\xe2\xa0\x80")) << "braille cells: " << seen_;
    EXPECT_TRUE(read_until(master_, seen_, "demo: running"));
    resize(40, 10);
    EXPECT_TRUE(read_until(master_, seen_, "40 x 10: too small, needs 64 x 16")) << seen_;
    resize(140, 45);
    EXPECT_TRUE(read_until(master_, seen_, "demo: running"));
    end();
}

TEST_F(LiveScreen, AnIdleDeviceWritesAlmostNothing) {
    start({"demo"});
    // Let the first whole picture and the boot's log lines go out (they come in one go, then
    // nothing for 100 ms; at most 500 ms), then listen.
    read_until_quiet(master_, seen_, std::chrono::milliseconds(100),
                     std::chrono::milliseconds(500));
    seen_.clear();
    read_for(master_, seen_, std::chrono::milliseconds(1000));
    // A whole repaint is over 10 B; a status field that changes is a few dozen bytes.
    EXPECT_LT(seen_.size(), 1000u) << seen_;
    end();
}

TEST_F(LiveScreen, MonoSendsNoColour) {
    start({"demo", "--render", "mono"});
    end();
    EXPECT_EQ(seen_.find("\x1b[38;2;"), std::string::npos);
    EXPECT_EQ(seen_.find("\x1b[48;2;"), std::string::npos);
}

TEST(Recordings, TraceAndUartLogOfACorvashRun) {
    flipsim_test::RunResult r = flipsim_test::run_flipsim(
        temp_dir(), "corvash --headless --storage sd --trace run.vcd --uart-log uart.log "
                    "-e 'uart \"hi\\r\"; wait 50; key back'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string vcd = read_file(temp_dir() + "/run.vcd");
    for (const char* name : {" C0 ", " C1 ", " UART0_RX ", " UART0_TX "}) {
        EXPECT_NE(vcd.find(name), std::string::npos) << name;
    }
    std::string log = read_file(temp_dir() + "/uart.log");
    EXPECT_NE(log.find("] RX 68 69 0d "), std::string::npos) << log;
    EXPECT_NE(log.find("] TX 68 69 0d "), std::string::npos) << "the echo: " << log;
}

TEST(Recordings, BadValuesFailBeforeAnythingRunsAndLeaveNoFiles) {
    struct Case {
        const char* args;
        const char* message;
        const char* absent; // a file the run must not leave
    };
    const Case cases[] = {
        {"demo --render blue", "--render: must be mono or colour, not 'blue'", nullptr},
        {"demo --headless --trace no/such/dir/t.vcd -e 'key back'",
         "cannot write 'no/such/dir/t.vcd'", nullptr},
        {"demo --headless --trace left.vcd --uart-log no/such/u.log -e 'key back'",
         "cannot write 'no/such/u.log'", "left.vcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        flipsim_test::RunResult r = flipsim_test::run_flipsim(temp_dir(), c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.absent != nullptr) {
            EXPECT_EQ(read_file(temp_dir() + "/" + c.absent), "<absent>");
        }
    }
}

} // namespace
