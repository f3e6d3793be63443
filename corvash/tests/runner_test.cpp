// Corvash through the headless runner, as a user runs it: two runs appending to one file; the
// uart and uart-file commands and --uart-out; and the bound on waiting for an app to take UART
// 0. Capture, wrap, scroll and tear-down on the screen are in corvash/scenarios.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

} // namespace
