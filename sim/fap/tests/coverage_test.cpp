// Line coverage of a package run through flipsim --coverage: the tracefile marks the lines the
// guest ran with how often, leaves the lines it did not run at 0, and lcov reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-coverage-test");
    return dir;
}

// "file:line" -> count, for the sources under the project's app folder.
std::map<std::string, long> counts(const std::string& tracefile, const std::string& app) {
    std::map<std::string, long> out;
    std::istringstream in(tracefile);
    std::string line;
    std::string source;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) {
            source = line.substr(line.find_last_of('/') + 1);
            if (line.find("/" + app + "/") == std::string::npos) {
                source.clear();
            }
        } else if (line.rfind("DA:", 0) == 0 && !source.empty()) {
            size_t comma = line.find(',');
            out[source + ":" + line.substr(3, comma - 3)] = std::stol(line.substr(comma + 1));
        }
    }
    return out;
}

TEST(PackageCoverage, TheTracefileMarksTheLinesThatRan) {
    // The edge handler's lines: the counter read, the level test, the fall, the duty, the rise.
    const char* const edge_lines[] = {"pulse_channel.cpp:10", "pulse_channel.cpp:12",
                                      "pulse_channel.cpp:14", "pulse_channel.cpp:24",
                                      "pulse_channel.cpp:27"};
    struct Case {
        const char* name;
        const char* script;
        bool edges; // the pins carry a signal, so the edge handler runs
    };
    const Case cases[] = {
        {"Pwm", "pwm C1 47; pwm C0 53; wait 200; key back", true},
        {"NoSignal", "wait 200; key back", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = std::string(c.name) + ".info";
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), std::string("vellano --headless --fap ") + FAP_DIR +
                          "/vellano.fap --coverage " + file + " -e '" + c.script + "'");
        ASSERT_EQ(run.status, 0) << run.err;
        std::string tracefile = test_support::read_file(folder() + "/" + file);
        std::map<std::string, long> lines = counts(tracefile, "vellano");
        for (const char* edge : edge_lines) {
            ASSERT_EQ(lines.count(edge), 1u) << edge << "\n" << tracefile;
            EXPECT_EQ(lines[edge] > 0, c.edges) << edge << " ran " << lines[edge] << " times";
        }
        // The entry function runs in both, once.
        EXPECT_EQ(lines["vellano_app.cpp:57"], 1) << tracefile;
        std::string summary = "lcov --summary '" + folder() + "/" + file + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(summary.c_str()), 0) << "lcov does not read it";
    }
}

TEST(PackageCoverage, AnUnwritableTracefileIsNamed) {
    std::string fifo = folder() + "/nobody-reads";
    ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
    struct Case {
        const char* name;
        std::string file;
        int status;
        std::string message;
    };
    const Case cases[] = {
        // Refused with the options, before anything runs.
        {"NoSuchFolder", "missing/out.info", 1, "--coverage: cannot write 'missing/out.info'"},
        // Found at exit: the run ends with the output status.
        {"FifoWithoutReader", fifo, 6, "cannot write '" + fifo + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), std::string("vellano --headless --fap ") + FAP_DIR +
                          "/vellano.fap --coverage '" + c.file + "' -e 'key back'");
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(flipsim_test::contains(run.err, c.message)) << run.err;
    }
}

TEST(PackageCoverage, CoverageAndTheDebuggerNeedAPackage) {
    const char* const options[] = {"--coverage out.info", "--gdb 0", "--gdb-wait"};
    for (const char* option : options) {
        SCOPED_TRACE(option);
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), std::string("vellano --headless ") + option + " -e 'key back'");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(flipsim_test::contains(run.err, "needs --")) << run.err;
    }
}

} // namespace
