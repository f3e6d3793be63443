// The viewer through the headless runner: VCD problems reported before the app starts (option)
// or as a script error (command), naming the file and line. Its behaviour on the screen is in
// vellano/scenarios.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;

struct Outcome {
    int status;
    std::string out; // standard output and standard error
};

// Runs flipsim with the arguments (already quoted for the shell); the checks below look for
// lines from either stream.
Outcome flipsim(const std::string& arguments) {
    static const std::string folder = test_support::make_temp_dir("flipsim-test");
    flipsim_test::RunResult run = flipsim_test::run_flipsim(folder, arguments);
    return {run.status, run.out + run.err};
}

// In this process's own folder: the host and package runs of these tests run side by side.
std::string write_file(const std::string& name, const std::string& text) {
    static const std::string folder = test_support::make_temp_dir("flipsim-test-files");
    std::string path = folder + "/" + name;
    std::ofstream(path) << text;
    return path;
}

const char* const BACKWARDS = "$timescale 1us $end\n"
                              "$var wire 1 ! C1 $end\n"
                              "$var wire 1 \" C0 $end\n"
                              "$enddefinitions $end\n"
                              "#100\n1!\n"
                              "#50\n0!\n";

TEST(ViewerRunner, VcdOptionProblemsStopTheRunBeforeTheAppStarts) {
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    std::string missing = ::testing::TempDir() + "no_such_file.vcd";
    std::string backwards = write_file("runner_backwards.vcd", BACKWARDS);
    std::string unnamed = write_file("runner_unnamed.vcd", "$timescale 1ns $end\n"
                                                           "$var wire 1 ! X $end\n"
                                                           "$enddefinitions $end\n");
    // A change 9.3e9 s in, past 2^63 ns: it once left the stimulus spinning for ever.
    std::string far =
        write_file("runner_far.vcd", "$timescale 1 s $end\n"
                                     "$var wire 1 ! C1 $end\n$var wire 1 \" C0 $end\n"
                                     "$enddefinitions $end\n#0\n1!\n#9300000000\n0!\n");
    std::string folder = ::testing::TempDir();
    const Case cases[] = {
        {"Unreadable", missing, missing + ": no such file"},
        {"Device", "/dev/zero", "/dev/zero: not a regular file"},
        {"Folder", folder, folder + ": is a folder, not a file"},
        {"PastADay", far, far + ":7: time '#9300000000' is more than 24 hours after time 0"},
        {"Backwards", backwards, backwards + ":7: time #50 goes back from #100"},
        {"NoSuchSignal", unnamed, unnamed + ":3: no signal named 'C0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = flipsim("vellano --headless --vcd '" + c.file + "' -e 'key back'");
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(contains(run.out, c.expected)) << run.out;
        EXPECT_FALSE(contains(run.out, "vellano_app")) << run.out;
    }
}

TEST(ViewerRunner, VcdCommandProblemIsAScriptError) {
    std::string backwards = write_file("runner_backwards_cmd.vcd", BACKWARDS);
    Outcome run = flipsim("vellano --headless -e 'key ok; vcd " + backwards + "; key back'");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_TRUE(contains(run.out, "-e:2: " + backwards + ":7: time #50 goes back from #100"))
        << run.out;
}

} // namespace
