// The interactive runner on a pseudo-terminal, as a person uses it: scripts shown as they play,
// the device running on after the app returns, typing into UART 0, recordings that replay
// headless to the same screen, and the smaller keys (Escape, ?, the screenshot key).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "sim/runner/status_line.h"
#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using test_support::read_file;
using Clock = std::chrono::steady_clock;

constexpr auto BOUND = std::chrono::seconds(15);

// Waits up to bound for check() to hold, calling poll_once between tries.
template <typename Check, typename Poll>
bool eventually(Check check, Poll poll_once, Clock::duration bound = BOUND) {
    auto deadline = Clock::now() + bound;
    while (!check()) {
        if (Clock::now() > deadline) {
            return false;
        }
        poll_once();
    }
    return true;
}

// One flipsim on its own terminal in its own folder.
class Terminal {
  public:
    Terminal(const std::vector<std::string>& args, unsigned short columns = 140)
        : dir_(test_support::make_temp_dir("flipsim-interactive")) {
        pid_ = flipsim_test::spawn_flipsim_on_terminal(dir_, args, &master_, columns, 45);
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    const std::string& dir() const { return dir_; }
    const std::string& seen() const { return seen_; }
    // The end of what was drawn, without escape sequences, for failure messages.
    std::string tail() const {
        std::string plain = std::regex_replace(seen_, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
        return plain.size() > 1500 ? plain.substr(plain.size() - 1500) : plain;
    }

    // Waits for text to be drawn after the last text waited for.
    bool shows(const std::string& text) {
        bool found = eventually([&] { return seen_.find(text, mark_) != std::string::npos; },
                                [&] { read_some(100); });
        if (found) {
            mark_ = seen_.find(text, mark_) + text.size();
        }
        return found;
    }

    // Waits until the file in the folder contains text.
    bool file_has(const std::string& name, const std::string& text) {
        return eventually(
            [&] { return read_file(dir_ + "/" + name).find(text) != std::string::npos; },
            [&] { read_some(20); });
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The same for bytes that may find the runner just gone, where a failed write says nothing.
    void type_unless_gone(const std::string& bytes) {
        if (write(master_, bytes.data(), bytes.size()) < 0) {
            return;
        }
    }

    // Reads what is drawn for a while, as a person watching would.
    void watch(std::chrono::milliseconds span) {
        auto until = Clock::now() + span;
        while (Clock::now() < until) {
            read_some(20);
        }
    }
    // Keystrokes with a short pause after each (kept by a recording, so a replay pauses alike).
    // A lone Escape waits longer: the runner reads an Escape with more bytes within 20 ms as one
    // key, so the pause keeps it apart from what follows however late the runner reads.
    void keys(const std::vector<std::string>& strokes) {
        for (const std::string& stroke : strokes) {
            type(stroke);
            auto until = Clock::now() + std::chrono::milliseconds(stroke == "\x1b" ? 150 : 40);
            while (Clock::now() < until) {
                read_some(10);
            }
        }
    }

    // The exit status once the runner ends (within bound), -1 otherwise.
    int exit_status(Clock::duration bound = BOUND) {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                [&] { read_some(20); }, bound);
        exited_ = ended;
        read_some(0);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The last status line drawn that starts with prefix, up to the end of its row (a line
    // break, or the erase that ends a row painted in place).
    std::string status_line(const std::string& prefix) const {
        size_t at = seen_.rfind(prefix);
        if (at == std::string::npos) {
            return "";
        }
        size_t end = std::min(seen_.find("\r\n", at), seen_.find("\x1b[K", at));
        return seen_.substr(at, end - at);
    }

  private:
    void read_some(int timeout_ms) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) {
            return;
        }
        char buffer[8192];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            seen_.append(buffer, static_cast<size_t>(n));
        }
    }

    std::string dir_;
    int pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string seen_;
    size_t mark_ = 0;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(Interactive, AScriptPlaysOnTheScreenWhileKeysStillWork) {
    Terminal t({"demo", "-e", "key ok; wait 200; key ok"});
    ASSERT_TRUE(t.shows("script 2/3: wait 200")) << t.tail();
    ASSERT_TRUE(t.shows("script: done")) << t.tail();
    t.type("\x7f"); // a person's Back after the script's keys
    ASSERT_TRUE(t.shows("demo returned 0, audit: clean")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 0);
    EXPECT_TRUE(flipsim_test::contains(t.seen(), "audit: clean"));
    std::string log = read_file(t.dir() + "/flipsim.log");
    EXPECT_EQ(count(log, "[I][demo] key 4 type 2"), 2u) << log;
    EXPECT_EQ(count(log, "[I][demo] key 5 type 2"), 1u) << log;
}

TEST(Interactive, AScriptErrorIsShownAndEndsTheSessionWithStatusTwo) {
    // No app takes UART 0 in the demo: the feed gives up after the timeout, while the run goes on.
    Terminal t({"demo", "--timeout", "300", "-e", "key ok; uart \"x\""});
    ASSERT_TRUE(t.shows("-e:2: no app took UART 0 within 300 ms")) << t.tail();
    t.type("\x7f");
    ASSERT_TRUE(t.shows("demo returned 0")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 2);
    EXPECT_TRUE(flipsim_test::contains(t.seen(), "flipsim: -e:2: no app took UART 0")) << t.tail();
}

TEST(Interactive, AFailedExpectationIsShownAndEndsTheSessionWithStatusSeven) {
    Terminal t({"demo", "--log", "run.log", "-e", "key ok; expect screen \"keys 2\""});
    ASSERT_TRUE(t.shows("-e:2: expected screen \"keys 2\", got")) << t.tail();
    // The log has it too, after what led to it.
    EXPECT_TRUE(t.file_has("run.log", "[E][script] -e:2: expected screen \"keys 2\", got"));
    t.type("\x7f");
    ASSERT_TRUE(t.shows("demo returned 0")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 7);
}

// Reads what the device sends on UART 0, as a serial program on the link would.
class Peer {
  public:
    explicit Peer(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        tcgetattr(fd_, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~Peer() { close(fd_); }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    const std::string& read_all() {
        pollfd fd{fd_, POLLIN, 0};
        char buffer[4096];
        while (poll(&fd, 1, 0) > 0) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got_.append(buffer, static_cast<size_t>(n));
        }
        return got_;
    }

  private:
    int fd_;
    std::string got_;
};

TEST(Interactive, TheDeviceOutlivesTheAppWhichStartsAgainOnEnter) {
    Terminal t({"corvash", "--uart-link", "uart"});
    ASSERT_TRUE(t.shows("corvash: running")) << t.tail();
    Peer peer(t.dir() + "/uart");
    ASSERT_TRUE(peer.ok());
    t.keys({"\x14", "o", "n", "e", "\r", "\x14"}); // Ctrl-T: typing into UART 0, Enter is CR
    ASSERT_TRUE(t.file_has("sdcard/apps_data/corvash/corvash_data.csv", "one\r"));
    t.type("\x7f");
    ASSERT_TRUE(t.shows("corvash returned 0, audit: clean")) << t.tail();
    ASSERT_TRUE(t.shows("console")) << "the console has UART 0 back, on the same pty";
    EXPECT_TRUE(std::filesystem::exists(t.dir() + "/uart"));
    t.type("\r");
    ASSERT_TRUE(t.shows("corvash: running")) << t.tail();
    // The second run's start-up line reaches the peer: the line stayed up between runs.
    ASSERT_TRUE(eventually([&] { return count(peer.read_all(), "corvash_app") == 2; },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << peer.read_all();
    t.keys({"\x14", "t", "w", "o", "\x14"});
    ASSERT_TRUE(t.file_has("sdcard/apps_data/corvash/corvash_data.csv", "two"));
    // The echo of each run, with the console's line for the second start between them (read
    // before quitting: a pty's unread input goes when the runner closes it).
    ASSERT_TRUE(eventually(
        [&] {
            const std::string& wire = peer.read_all();
            size_t one = wire.find("one\r");
            size_t second_start = wire.rfind("corvash_app");
            return one != std::string::npos && one < second_start &&
                   wire.find("two", second_start) != std::string::npos;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << peer.read_all();
    t.type("\x7f");
    ASSERT_TRUE(t.shows("corvash returned 0, audit: clean")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 0);
    EXPECT_EQ(read_file(t.dir() + "/sdcard/apps_data/corvash/corvash_data.csv"), "one\rtwo")
        << "each run appends to the capture file";
}

// The counter package returns how often its image was started: a restart loads it afresh.
TEST(Interactive, APackageStartsAgainFromAFreshImage) {
    Terminal t({std::string(FIXTURE_DIR) + "/counter.fap"});
    ASSERT_TRUE(t.shows("counter returned 1, audit: clean")) << t.tail();
    t.type("\r");
    ASSERT_TRUE(t.shows("counter returned 1, audit: clean")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 5); // the app returned non-zero
}

// An edge-interrupt callback that never returns, left behind by the app, holds the pins (and
// so the front end's status line) for ever: q still quits once the front end has been held up
// a second, stopping the callback and saying where it ran.
TEST(Interactive, QuitStopsGuestCodeThatNeverReturns) {
    Terminal t({std::string(FIXTURE_DIR) + "/edge_forever.fap", "--pwm", "C1=50,C0=50"});
    // The front end is held from its start, so it cannot have been held a second before a
    // second has passed. From then on q every 100 ms: one before the hold counts goes to the
    // held front end and is lost; the first after it quits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int status = -1;
    for (int tries = 0; tries < 100 && status < 0; ++tries) {
        t.type_unless_gone("q");
        status = t.exit_status(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(t.shows("guest code did not return: on_edge (pin C0's edge callback)")) << t.tail();
}

// What a serial program sends on the pty is part of the recording, at its time: the replay
// writes the same capture file.
TEST(Interactive, ARecordedSerialPeerSessionReplaysToTheSameCaptureFile) {
    Terminal t({"corvash", "--uart-link", "uart", "--record", "session.txt"});
    ASSERT_TRUE(t.shows("corvash: running")) << t.tail();
    Peer peer(t.dir() + "/uart");
    ASSERT_TRUE(peer.ok());
    const char* const lines[] = {"one\r\n", "\x1b[1mtwo\x1b[0m\r\n", "three"};
    std::string sent;
    for (const char* line : lines) {
        ASSERT_TRUE(peer.send(line));
        sent += line;
        t.keys({}); // a pause between lines, as a person typing
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(t.file_has("sdcard/apps_data/corvash/corvash_data.csv", "three"));
    t.keys({"\x7f"});
    ASSERT_TRUE(t.shows("returned 0")) << t.tail();
    t.type("q");
    ASSERT_EQ(t.exit_status(), 0);
    std::string capture = read_file(t.dir() + "/sdcard/apps_data/corvash/corvash_data.csv");
    EXPECT_EQ(capture, "one\r\ntwo\r\nthree");
    std::string script = read_file(t.dir() + "/session.txt");
    EXPECT_TRUE(flipsim_test::contains(script, "uart \"")) << script;
    EXPECT_TRUE(flipsim_test::contains(script, "wait ")) << script;

    flipsim_test::RunResult r = flipsim_test::run_flipsim(
        t.dir(), "corvash --headless --storage replay --timeout 60000 --script session.txt");
    ASSERT_EQ(r.status, 0) << r.err << script;
    EXPECT_EQ(read_file(t.dir() + "/replay/apps_data/corvash/corvash_data.csv"), capture) << script;
}

TEST(Interactive, UartCrlfMakesEnterSendBoth) {
    Terminal t({"corvash", "--uart-crlf"});
    ASSERT_TRUE(t.shows("corvash: running")) << t.tail();
    t.keys({"\x14", "a", "\r", "b", "\x14"});
    ASSERT_TRUE(t.file_has("sdcard/apps_data/corvash/corvash_data.csv", "a\r\nb"));
    t.type("\x7f");
    ASSERT_TRUE(t.shows("returned 0")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 0);
}

struct Session {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> keys; // before the screenshot key
    const char* script = nullptr;  // played during the recorded session (-e), not in the replay
};

void PrintTo(const Session& session, std::ostream* out) {
    *out << session.name;
}

class Recording : public ::testing::TestWithParam<Session> {};

// A recorded session, replayed headless with a screenshot where the session took one, gives
// the same screen, pixel for pixel.
TEST_P(Recording, ReplaysHeadlessToTheSameScreen) {
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--record", "session.txt"});
    if (GetParam().script != nullptr) {
        args.insert(args.end(), {"-e", GetParam().script});
    }
    Terminal t(args);
    ASSERT_TRUE(t.shows(": running")) << t.tail();
    if (GetParam().script != nullptr) {
        ASSERT_TRUE(t.shows("script: done")) << t.tail();
    }
    t.keys(GetParam().keys);
    t.type("p");
    ASSERT_TRUE(t.shows("screenshot: ")) << t.tail();
    std::string shot = t.seen().substr(t.seen().rfind("screenshot: ") + 12);
    shot = shot.substr(0, shot.find_first_of(" \r\x1b"));
    t.keys({"\x7f"});
    ASSERT_TRUE(t.shows("returned 0")) << t.tail();
    t.type("q");
    ASSERT_EQ(t.exit_status(), 0);

    std::string script = read_file(t.dir() + "/session.txt");
    ASSERT_TRUE(flipsim_test::contains(script, "# screenshot " + shot)) << script;
    std::string replay =
        std::regex_replace(script, std::regex("# screenshot [^\n]*"), "screenshot replay.png");
    std::ofstream(t.dir() + "/replay.txt") << replay;
    std::string options;
    for (size_t i = 0; i < GetParam().args.size(); ++i) {
        options += GetParam().args[i] + " ";
    }
    flipsim_test::RunResult r = flipsim_test::run_flipsim(
        t.dir(), options + "--headless --timeout 60000 --script replay.txt");
    ASSERT_EQ(r.status, 0) << r.err << replay;
    std::string first = read_file(t.dir() + "/" + shot);
    ASSERT_GT(first.size(), 8u) << shot;
    EXPECT_TRUE(first == read_file(t.dir() + "/replay.png")) << replay;
    // The recording is a scenario as it stands: its app and options lines come with it.
    ASSERT_EQ(std::remove((t.dir() + "/replay.png").c_str()), 0);
    flipsim_test::RunResult run = flipsim_test::run_flipsim(t.dir(), "run replay.txt");
    ASSERT_EQ(run.status, 0) << run.err << replay;
    EXPECT_TRUE(first == read_file(t.dir() + "/replay.png")) << replay;
}

const Session SESSIONS[] = {
    // Tilts on the default level board, then OK, which makes the viewer draw the new values.
    {"vellano_tilts", {"vellano"}, {"d", "d", "w", "\r", "l", "\x1b[A"}},
    {"corvash_typing", {"corvash"}, {"\x14", "R", "e", "d", "\r", "o", "k", "\x14"}},
    // What a script did during the session (signals, a key) is recorded with the person's keys.
    {"vellano_script", {"vellano"}, {"\x1b[B"}, "pwm C1 30; pwm C0 70 20; wait 100; key ok"},
};

INSTANTIATE_TEST_SUITE_P(Sessions, Recording, ::testing::ValuesIn(SESSIONS),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Interactive, EscapeCancelsALongPressAndQuestionMarkShowsTheKeys) {
    Terminal t({"demo"});
    ASSERT_TRUE(t.shows("demo: running")) << t.tail();
    t.type("?");
    ASSERT_TRUE(t.shows("Keys (any key closes this)")) << t.tail();
    ASSERT_TRUE(t.shows("Ctrl-T")) << t.tail();
    t.keys({"x", "L"});
    ASSERT_TRUE(t.shows("LONG: press a key")) << t.tail();
    t.keys({"\x1b"});
    ASSERT_TRUE(t.shows("demo: running | UART0")) << "the long press is no longer pending";
    t.type("\r");
    ASSERT_TRUE(t.file_has("flipsim.log", "[I][demo] key 4 type 2"));
    t.keys({"L", "\r"});
    ASSERT_TRUE(t.file_has("flipsim.log", "[I][demo] key 4 type 3"));
    t.type("\x7f");
    ASSERT_TRUE(t.shows("returned 0")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 0);
    std::string log = read_file(t.dir() + "/flipsim.log");
    EXPECT_EQ(count(log, "key 4 type 3"), 1u) << "only the second L made a long press";
    EXPECT_EQ(log.rfind("==== ", 0), 0u) << log;
    EXPECT_TRUE(flipsim_test::contains(log.substr(0, log.find('\n')), " flipsim demo")) << log;
}

TEST(Interactive, TheStatusLineKeepsWhatAppliesWithinTheWidth) {
    struct Case {
        const char* app;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"vellano",
         {"tilt X +0 Y +0 deg", "C1 50.00% C0 50.00%", "UART0 /dev/pts/"},
         {"console", "115200"}},
        {"corvash", {"UART0 /dev/pts/", "115200 app"}, {"tilt", "C1 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        Terminal t({c.app}, 100);
        ASSERT_TRUE(t.shows(std::string(c.app) + ": running")) << t.tail();
        // Each peripheral's part comes with its own first report: the line is read once all
        // that applies has come.
        for (const std::string& part : c.present) {
            ASSERT_TRUE(t.shows(part)) << part << " in " << t.tail();
        }
        std::string line = t.status_line(std::string(c.app) + ": running");
        for (const std::string& part : c.present) {
            EXPECT_TRUE(flipsim_test::contains(line, part)) << part << " in " << line;
        }
        for (const std::string& part : c.absent) {
            EXPECT_FALSE(flipsim_test::contains(line, part)) << part << " in " << line;
        }
        EXPECT_LT(sim::visible_width(line), 100u) << line;
    }
}

// Hints are whole at any width that shows the screen, the most needed first; the status line
// says what runs the app, where there is room for it.
TEST(Interactive, HintsFitTheWidthAndTheStatusSaysWhatRuns) {
    const std::vector<std::string> known = {"?=keys",       "Ctrl-C=quit",    "arrows",
                                            "Enter=OK",     "Backspace=Back", "L+key=long",
                                            "P=screenshot", "Ctrl-T=UART"};
    for (unsigned short columns :
         {static_cast<unsigned short>(140), static_cast<unsigned short>(70)}) {
        SCOPED_TRACE(columns);
        Terminal t({"demo"}, columns);
        ASSERT_TRUE(t.shows("demo: running")) << t.tail();
        ASSERT_TRUE(t.shows("?=keys")) << t.tail();
        std::string status = t.status_line("demo: running");
        EXPECT_EQ(flipsim_test::contains(status, " | host build"), columns > 100) << status;
        std::string hints =
            std::regex_replace(t.status_line("?=keys"), std::regex("\x1b\\[[0-9;]*m"), "");
        EXPECT_LT(sim::visible_width(hints), columns) << hints;
        EXPECT_EQ(hints.rfind("?=keys | Ctrl-C=quit", 0), 0u) << hints;
        std::istringstream parts(hints);
        for (std::string part; std::getline(parts, part, '|');) {
            part = part.substr(part.find_first_not_of(' '));
            part = part.substr(0, part.find_last_not_of(' ') + 1);
            EXPECT_TRUE(std::find(known.begin(), known.end(), part) != known.end())
                << "'" << part << "' is not a whole hint in " << hints;
        }
    }
}

TEST(Interactive, CtrlCSaysSoOnALineOfItsOwn) {
    Terminal t({"demo"});
    ASSERT_TRUE(t.shows("demo: running")) << t.tail();
    t.type("\x03");
    EXPECT_EQ(t.exit_status(), 130);
    size_t at = t.seen().find("flipsim: interrupted");
    ASSERT_NE(at, std::string::npos) << t.tail();
    // After the screen is restored, wherever the cursor was left.
    EXPECT_GT(at, t.seen().rfind("\x1b[?1049l")) << t.tail();
    EXPECT_EQ(t.seen().substr(at - 2, 2), "\r\n") << t.tail();
}

// Ctrl-C ends a session as a failure ends a run: its trace is finished at that moment (it runs on
// past the boot's console bytes, and GTKWave's converter reads it) and its UART log is whole.
TEST(Interactive, CtrlCFinishesTheTraceAndTheUartLog) {
    // On the fast clock: the idle device's clock runs from one timed event to the next without
    // waiting for the wall, so a short watch takes it well past the boot (about two seconds of
    // the device's time for each millisecond of the host's, so 20 ms leave room for a host that
    // gives the run a tenth of a core). Each millisecond more is a millisecond of a core spent.
    Terminal t({"corvash", "--fast", "--trace", "t.vcd", "--uart-log", "u.log"});
    ASSERT_TRUE(t.shows("corvash: running")) << t.tail();
    t.watch(std::chrono::milliseconds(20));
    t.type("\x03");
    EXPECT_EQ(t.exit_status(), 130) << t.tail();
    std::string vcd = read_file(t.dir() + "/t.vcd");
    ASSERT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos) << vcd.substr(0, 200);
    // "flipsim: interrupted at 182.715000 s of device time": the dump reaches that moment.
    size_t said = t.seen().find("flipsim: interrupted at ");
    ASSERT_NE(said, std::string::npos) << t.tail();
    double moment = std::atof(t.seen().c_str() + said + 24);
    EXPECT_GE(moment, 0.5) << t.tail();
    size_t last = vcd.rfind("\n#");
    ASSERT_NE(last, std::string::npos);
    EXPECT_GE(std::atof(vcd.c_str() + last + 2) * 1e-9, moment) << vcd.substr(last);
    EXPECT_EQ(
        std::system(("vcd2fst '" + t.dir() + "/t.vcd' '" + t.dir() + "/t.fst' >/dev/null").c_str()),
        0);
    std::string log = read_file(t.dir() + "/u.log");
    EXPECT_EQ(log.back(), '\n') << log;
}

TEST(Interactive, ARecordingThatCannotBeWrittenStopsBeforeBoot) {
    Terminal t({"demo", "--record", "no/such/folder/session.txt"});
    EXPECT_EQ(t.exit_status(), 1);
    EXPECT_TRUE(flipsim_test::contains(t.seen(), "cannot write the recording")) << t.tail();
}

TEST(Interactive, ARecordingWhoseWritesFailEndsWithStatusSix) {
    std::string dir = test_support::make_temp_dir("flipsim-record");
    if (!test_support::make_device(dir + "/full", 7)) {
        GTEST_SKIP() << "no device node can be made here";
    }
    Terminal t({"demo", "--record", dir + "/full"});
    ASSERT_TRUE(t.shows("demo: running")) << t.tail();
    t.keys({"\r", "\x7f"});
    ASSERT_TRUE(t.shows("demo returned 0")) << t.tail();
    t.type("q");
    EXPECT_EQ(t.exit_status(), 6);
    EXPECT_TRUE(flipsim_test::contains(t.seen(), "the recording: cannot write '" + dir + "/full'"))
        << t.tail();
    EXPECT_EQ(test_support::kind_of(dir + "/full"), "device");
}

} // namespace
