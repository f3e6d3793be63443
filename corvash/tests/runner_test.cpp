// Corvash through the headless runner, as a user runs it: two runs appending to one file; the
// uart and uart-file commands and --uart-out; the bound on waiting for an app to take UART 0;
// and runs that repeat exactly. Capture, wrap, scroll and tear-down on the screen are in
// corvash/scenarios.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvash/tests/support.h"
#include "tests/support/flipsim_run.h"

namespace {

using corvash_test::read_file;

using flipsim_test::contains;
using Outcome = flipsim_test::RunResult;
using flipsim_test::run_flipsim;

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(CorvashRunner, TwoRunsAppendWithoutSeparator) {
    // Each script waits before Back: bytes still in the receive buffer when Back is handled are
    // dropped by the app, as on the device.
    std::string dir = corvash_test::temp_dir();
    Outcome first = run_flipsim(
        dir, "corvash --headless --storage card -e 'uart \"one\\r\\n\"; wait 50; key back'");
    Outcome second =
        run_flipsim(dir, "corvash --headless --storage card -e 'uart \"two\"; wait 50; key back'");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_file(dir + "/card/apps_data/corvash/corvash_data.csv"), "one\r\ntwo");
}

TEST(CorvashRunner, UartFileAndUartOut) {
    std::string dir = corvash_test::temp_dir();
    corvash_test::write_file(dir + "/input.bin", std::string("a\0\x1b[2Jb\xff", 8));
    Outcome run = run_flipsim(
        dir, "corvash --headless --uart-out wire.bin -e 'uart-file input.bin; wait 50; key back'");
    EXPECT_EQ(run.status, 0) << run.err;
    std::string wire = read_file(dir + "/wire.bin");
    // The console's line before the app took the line, then exactly the echo.
    EXPECT_TRUE(contains(wire, "[D][CORVASH] corvash_app\r\n")) << wire;
    EXPECT_TRUE(ends_with(wire, "\r\n" + std::string("a\0\x1b[2Jb\xff", 8))) << wire;
    EXPECT_EQ(read_file(dir + "/sdcard/apps_data/corvash/corvash_data.csv"), "ab");
}

TEST(CorvashRunner, WaitingForAnAppToTakeTheUartIsBounded) {
    std::string dir = corvash_test::temp_dir();
    Outcome run = run_flipsim(dir, "vellano --headless --timeout 300 -e 'uart \"x\"'");
    // The wait for an app is part of the run, which --timeout bounds whole.
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(contains(run.err, "within 300 ms (--timeout) (at -e:1)")) << run.err;
}

TEST(CorvashRunner, BadUartCommandsAreReportedWithTheirLine) {
    std::string dir = corvash_test::temp_dir();
    Outcome run =
        run_flipsim(dir, "corvash --headless -e 'wait 1; uart-file missing.bin; key back'");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "-e:2: cannot read 'missing.bin'")) << run.err;
}

// On the simulated clock a headless run repeats exactly: the same command gives the same bytes
// in every output, times included (the log's first line names the wall-clock date of the run).
TEST(CorvashRunner, TwoIdenticalRunsWriteIdenticalFiles) {
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> files;
    };
    const std::string outputs = " --headless --trace t.vcd --uart-log u.log --uart-out o.bin "
                                "--log l.log --screenshot s.png";
    bool package = std::getenv("FLIPSIM_FAP_DIR") != nullptr;
    const std::string stats = package ? " --stats stats.json" : "";
    const Case cases[] = {
        {"corvash",
         "corvash --storage sd" + outputs + stats +
             " -e 'uart \"hello\\r\\n\"; wait 5.5; uart \"a line of text\\r\\n\"; wait 50; "
             "screen; key back'",
         {"t.vcd", "u.log", "o.bin", "s.png", "sd/apps_data/corvash/corvash_data.csv"}},
        {"vellano",
         "vellano --pwm C1=56.25,C0=43.75 --irq-latency-us 3 --irq-jitter-us 2" + outputs + stats +
             " -e 'wait 300; key ok; tilt 10 -5; wait 250.5; screen; key back'",
         {"t.vcd", "s.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dirs[2] = {corvash_test::temp_dir(), corvash_test::temp_dir()};
        Outcome runs[2] = {run_flipsim(dirs[0], c.command), run_flipsim(dirs[1], c.command)};
        ASSERT_EQ(runs[0].status, 0) << runs[0].err;
        EXPECT_EQ(runs[0].status, runs[1].status);
        EXPECT_EQ(runs[0].out, runs[1].out);
        EXPECT_EQ(runs[0].err, runs[1].err);
        std::vector<std::string> files = c.files;
        if (package) {
            files.push_back("stats.json");
        }
        for (const std::string& file : files) {
            std::string first = read_file(dirs[0] + "/" + file);
            EXPECT_FALSE(first.empty()) << file;
            EXPECT_TRUE(first == read_file(dirs[1] + "/" + file)) << file << " differs";
        }
        std::string logs[2];
        for (int i = 0; i < 2; ++i) {
            std::string log = read_file(dirs[i] + "/l.log");
            logs[i] = log.substr(log.find('\n') + 1);
        }
        EXPECT_FALSE(logs[0].empty());
        EXPECT_EQ(logs[0], logs[1]) << "the log differs after its header";
    }
}

} // namespace
