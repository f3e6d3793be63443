// The harness's children: the status each way of ending gives, as the shell reports it, the
// bound that ends a child that hangs, and where its output goes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/child_run.h"
#include "tests/support/files.h"

namespace {

using test_support::ChildRun;

TEST(ChildRun, EndsWithTheStatusTheShellWouldReport) {
    struct Case {
        const char* name;
        const char* line;
        int status;
    };
    const Case cases[] = {
        {"exit status", "sh -c 'exit 3'", 3},
        {"a signal", "sh -c 'kill -TERM $$'", 128 + 15},
        {"no such program", "/nonexistent/program", -1},
        {"through the shell", "sh -c 'exit 4' </dev/null", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_support::run_command_line(c.line), c.status);
    }
}

TEST(ChildRun, AChildPastItsBoundIsKilledWithStatus124) {
    ChildRun how;
    how.bound_ms = 100;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::run_child({"sleep", "30"}, how), 124);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // One that ends within its bound keeps its own status.
    how.bound_ms = 10000;
    EXPECT_EQ(test_support::run_child({"sh", "-c", "exit 5"}, how), 5);
}

TEST(ChildRun, RunsInItsFolderWithItsEnvironmentAndOutputs) {
    std::string dir = test_support::make_temp_dir("child-run");
    ChildRun how;
    how.folder = dir;
    how.env = {"CHILD_RUN_TEST=given"};
    how.out = dir + "/both";
    how.err = how.out;
    ASSERT_EQ(test_support::run_child(
                  {"sh", "-c", "echo \"$CHILD_RUN_TEST\"; pwd; echo to-err >&2"}, how),
              0);
    EXPECT_EQ(test_support::read_file(dir + "/both"), "given\n" + dir + "\nto-err\n");
    how.err = dir + "/err";
    ASSERT_EQ(test_support::run_child({"sh", "-c", "echo out; echo err >&2"}, how), 0);
    EXPECT_EQ(test_support::read_file(dir + "/both"), "out\n");
    EXPECT_EQ(test_support::read_file(dir + "/err"), "err\n");
}

} // namespace
