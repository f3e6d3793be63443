// The runner from the outside, as a user or a script sees it: options, scripts, errors and the
// audit line, run against the demo app.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using test_support::read_file;
using Result = flipsim_test::RunResult;

// The folder is made on the first call and shared by each test here that calls this in the same
// process, so files from one run stay for the next. Tests therefore use file names of their own,
// and the log test counts on its two runs finding the same run.log.
const std::string& temp_dir() {
    static const std::string dir = test_support::make_temp_dir("flipsim-test");
    return dir;
}

// The arguments are shell text, not a split list: quotes group a script into one argument, and a
// redirection such as "</dev/null" works.
Result flipsim(const std::string& args) {
    return flipsim_test::run_flipsim(temp_dir(), args);
}

TEST(Runner, HeadlessScriptPrintsFramesAndTheAudit) {
    Result r = flipsim("demo --headless -e 'frame; key ok; frame; key back'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frame 1\nset_font 0\ndraw_str_aligned 1 1 0 2 \"Demo\"\n"),
              std::string::npos)
        << r.out;
    // The second frame command comes after key ok, so its drawing must already count that press.
    // Drawings and the audit go to stdout, while the app's log lines are looked for in stderr.
    EXPECT_NE(r.out.find("draw_str 0 30 \"keys 1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("audit: clean"), std::string::npos);
    EXPECT_NE(r.err.find("[I][demo] key 4 type 2"), std::string::npos) << r.err;
}

TEST(Runner, ScreenPrintsSixtyFourRowsAndScreenshotWritesAPng) {
    // The text rows checked below stay 128 characters wide although --scale is 2.
    Result r = flipsim("demo --headless --scale 2 -e 'screen; screenshot shot.png; key back'");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t rows = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Adds 1 only for a line of exactly 128 characters made up of '#' and '.' alone, so the
        // audit line and other output in r.out do not count.
        rows += line.size() == 128 && line.find_first_not_of("#.") == std::string::npos;
    }
    EXPECT_EQ(rows, 64u);
    std::string png = read_file(temp_dir() + "/shot.png");
    // A PNG begins with an eight-byte signature whose bytes 1 to 3 spell "PNG". Stopping here on a
    // short file also keeps substr from throwing on an empty one.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(Runner, HelpListsAppsOptionsAndEveryPeripheralsCommands) {
    Result r = flipsim("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* part :
         {"apps: vellano, corvash\n", "--timeout MS", "--fap FILE", "--storage DIR",
          "--pwm C1=D,C0=D", "key <up|down|left|right|ok|back> [short|long]",
          "pwm <C0|C1> <duty %> [period ms]", "uart-file <file>", "--record FILE", "--linger MS",
          "interactive keys:", "Ctrl-T", "exit status:", "  4  timeout",
          "examples:", "--imap crcrlf"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    // Expectations, the end of a finished script, and the scenario commands.
    for (const char* part :
         {"  7  an expect line", "short Back", "expect [no] screen \"TEXT\"|/REGEX/",
          "flipsim test [FILES", "--junit FILE", "flipsim compare FILES", "--keep-card DIR",
          "--update-goldens"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    // Neither the help nor the message for an unknown app may mention the app that these tests
    // run.
    EXPECT_EQ(r.out.find("demo"), std::string::npos) << "the test app is not offered";
    EXPECT_EQ(flipsim("nope").err.find("demo"), std::string::npos);
}

TEST(Runner, ScriptFileWithCommentsAndQuotes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the runner opens the file.
    std::ofstream(temp_dir() + "/ok.script") << "# a comment\nkey ok   # trailing comment\n\n"
                                             << "key back\n";
    Result r = flipsim("demo --headless --script ok.script");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("audit: clean"), std::string::npos);
}

TEST(Runner, BadInputGetsOneClearMessageAndANonZeroExit) {
    // The blank second line counts, so the error in "jump 3" must be reported at bad.script:3.
    std::ofstream(temp_dir() + "/bad.script") << "key ok\n\njump 3\n";
    struct Case {
        const char* name;
        const char* args;
        int status;
        const char* message;
    };
    // Status 1 covers bad options and runs that cannot start, 2 a script that does not parse, and
    // 4 the timeout. In -e text the number after the colon counts commands split at semicolons:
    // 'key ok; key sideways' fails at -e:2, 'wait soon' at -e:1.
    const Case cases[] = {
        {"no app", "", 1, "no app given"},
        {"unknown app", "nope --headless -e 'key back'", 1, "unknown app 'nope'"},
        {"unknown option", "demo --frobnicate", 1, "unknown option '--frobnicate'"},
        {"headless without script", "demo --headless", 1, "needs --script FILE or -e TEXT"},
        {"recording in no folder", "demo --headless --record no/such/r.txt -e 'key back'", 1,
         "--record: cannot write the recording"},
        {"missing script", "demo --headless --script absent.txt", 1,
         "the script 'absent.txt': No such file"},
        {"unknown command in a file", "demo --headless --script bad.script", 2,
         "bad.script:3: unknown command 'jump'"},
        {"bad escape", "demo --headless -e 'frame; key \"\\x4\"'", 2,
         "-e:2: \\x needs exactly two hex digits"},
        {"unterminated string", "demo --headless -e 'key \"ok'", 2, "-e:1: unterminated string"},
        {"bad argument", "demo --headless -e 'key ok; key sideways'", 2,
         "-e:2: unknown key 'sideways'"},
        {"bad wait", "demo --headless -e 'wait soon'", 2,
         "-e:1: expected milliseconds from 0 to 3600000, not 'soon'"},
        {"timeout", "demo --headless --timeout 1000 -e 'key ok; wait 5000'", 4, "within 1000 ms"},
        {"bad log level", "demo --headless --log-level loud -e 'key back'", 1,
         "--log-level: needs 0-6"},
        {"interactive without a terminal", "demo </dev/null", 1, "needs a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = flipsim(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Segmentation"), std::string::npos);
    }
}

TEST(Runner, LogLevelFiltersAndLogFileReceivesLines) {
    Result r = flipsim("demo --headless --log-level warn --log run.log -e 'key back'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[I][demo]"), std::string::npos) << "info lines are above warn";
    // Same log file as the run before: the checks below need both runs in it, so the runner has to
    // append rather than truncate.
    r = flipsim("demo --headless --log-level info --log run.log -e 'key back'");
    std::string log = read_file(temp_dir() + "/run.log");
    // "<ms> [I][demo] key 5 type 0": a number, then the level letter and the tag.
    EXPECT_NE(log.find(" [I][demo] key 5 type 0\n"), std::string::npos) << log;
    // Each run starts with its date, time and command line, then the device's lines.
    std::string header = "flipsim demo --headless --log-level info --log run.log -e 'key back'\n";
    size_t second_run = log.rfind("==== ");
    ASSERT_NE(second_run, std::string::npos) << log;
    // The first and the last header differ in position only if there are at least two of them.
    EXPECT_NE(log.find("==== "), second_run) << "both runs have their header";
    EXPECT_TRUE(std::regex_search(log.substr(second_run),
                                  std::regex("^==== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
        << log;
    size_t first_line = log.find('\n', second_run) + 1;
    EXPECT_NE(log.substr(second_run, first_line - second_run).find(header), std::string::npos)
        << log;
    // The device's lines start with their milliseconds, so a digit must follow the header line
    // directly. The cast is needed because isdigit is undefined for a negative char.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[first_line])));
}

// Reads what the terminal shows until it contains want or the child's side closes; at most
// 10 s, so a hang fails the test instead of blocking it.
bool read_until(int master, std::string& seen, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The whole of seen is searched, including text from earlier calls, so a string split over two
    // reads is still found, but one that has already appeared matches at once.
    while (seen.find(want) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails with EIO once the child's side is closed, so an error
        // counts as the end just as 0 does.
        if (n <= 0) {
            return seen.find(want) != std::string::npos;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST(Runner, InteractiveRunDrawsTheScreenTakesKeysAndEndsOnBack) {
    int master = -1;
    int pid = flipsim_test::spawn_flipsim_on_terminal(temp_dir(), {"demo"}, &master);
    ASSERT_GT(pid, 0);
    std::string seen;
    ASSERT_TRUE(read_until(master, seen, "demo: running")) << seen;
    EXPECT_NE(seen.find("\u2580"), std::string::npos) << "the screen is drawn in half blocks";
    ASSERT_EQ(write(master, "\r", 1), 1); // Enter is OK
    // Each key is sent only after the effect of the one before has shown, so the steps cannot
    // overtake one another.
    ASSERT_TRUE(read_until(master, seen, "[I][demo] key 4 type 2")) << seen;
    ASSERT_EQ(write(master, "\x7f", 1), 1); // Backspace is Back
    ASSERT_TRUE(read_until(master, seen, "demo returned 0, audit: clean")) << seen;
    ASSERT_EQ(write(master, "q", 1), 1); // the device ran on until now
    // The line ending matters: seen still holds "audit: clean" from the step before, and without
    // "\r\n" this would succeed at once.
    EXPECT_TRUE(read_until(master, seen, "audit: clean\r\n")) << seen;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Closed only after the child is reaped, since closing the master earlier would hang up its
    // terminal.
    close(master);
    EXPECT_NE(read_file(temp_dir() + "/flipsim.log").find("[I][demo] key 5 type 2"),
              std::string::npos)
        << "interactive runs log to flipsim.log";
}

TEST(Runner, HeadlessRunsPrintTheUartPathOnlyWhenAskedFor) {
    struct Case {
        const char* options;
        bool printed;
    };
    // Of the log levels tried, only debug prints the path by itself; asking for a link prints it
    // at info too.
    const Case cases[] = {
        {"", false},
        {"--log-level info", false},
        {"--log-level none", false},
        {"--log-level debug", true},
        {"--log-level info --uart-link uart-link", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Result r = flipsim(std::string("demo --headless ") + c.options + " -e 'key back'");
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares presence with the expected flag, so an unwanted path fails as well as a missing
        // one.
        EXPECT_EQ(r.err.find("UART 0: /dev/pts/") != std::string::npos, c.printed) << r.err;
    }
}

TEST(Runner, LingerKeepsTheDeviceRunningAfterTheAppReturns) {
    // The trace runs to the moment the device stops: 1.5 s of simulated time after the app.
    std::string dir = test_support::make_temp_dir("linger");
    // Returns the last time stamp in the trace, the number after the final '#', divided by 1000 to
    // give microseconds, or 0 if there is none. stod stops at the end of that number, so the rest
    // of the file does no harm.
    auto trace_end_us = [&](const std::string& linger) {
        Result r = flipsim("demo --headless --trace " + dir + "/run.vcd --linger " + linger +
                           " -e 'key back'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("audit: clean"), std::string::npos);
        std::string vcd = test_support::read_file(dir + "/run.vcd");
        size_t last = vcd.rfind('#');
        return last == std::string::npos ? 0.0 : std::stod(vcd.substr(last + 1)) / 1000.0;
    };
    double without = trace_end_us("0");
    double with = trace_end_us("1500");
    // 1500 ms is 1,500,000 us. An exact comparison works because the trace carries simulated time,
    // which the host's speed does not change.
    EXPECT_EQ(with - without, 1500000.0);
    Result bad = flipsim("demo --headless --linger soon -e 'key back'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--linger: "), std::string::npos) << bad.err;
}

} // namespace
