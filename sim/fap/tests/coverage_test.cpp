// Line coverage of a package run through flipsim --coverage: the tracefile marks the lines the
// guest ran with how often, leaves the lines it did not run at 0, and lcov reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// flipsim test --coverage: one tracefile of every package run, each line's count summed over the
// runs, of the app's own sources only, that lcov reads without a warning.
TEST(PackageCoverage, TestSumsThePackageRunsIntoOneTracefileOfTheAppsSources) {
    std::string dir = test_support::make_temp_dir("fap-coverage-scenarios");
    const char* const names[] = {"a", "b", "c"};
    for (const char* name : names) {
        std::ofstream(dir + "/" + name + ".scenario")
            << "app vellano\npwm C1 47\npwm C0 53\nwait 200\nkey back\nexpect exit 0 within 1000\n";
    }
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        dir, std::string("test --both -j 3 --dist ") + FAP_DIR + " --coverage all.info .");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string tracefile = test_support::read_file(dir + "/all.info");
    std::map<std::string, long> lines = counts(tracefile, "vellano");
    // The entry function once a run, on the package runs only.
    EXPECT_EQ(lines["vellano_app.cpp:57"], 3) << tracefile;
    // The edge handler's first and last lines run once a call: the same count, many calls.
    EXPECT_EQ(lines["pulse_channel.cpp:8"], lines["pulse_channel.cpp:28"]) << tracefile;
    EXPECT_GT(lines["pulse_channel.cpp:8"], 3 * 20) << tracefile;
    std::istringstream in(tracefile);
    std::string line;
    size_t sources = 0;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) {
            ++sources;
            EXPECT_NE(line.find("/vellano/"), std::string::npos) << line;
            EXPECT_EQ(line.find("/tests/"), std::string::npos) << line;
        }
    }
    EXPECT_GT(sources, 2u);
    std::string summary = "lcov --summary '" + dir + "/all.info' 2>&1";
    std::string said;
    if (std::FILE* pipe = ::popen(summary.c_str(), "r"); pipe != nullptr) {
        char chunk[512];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            said.append(chunk, got);
        }
        EXPECT_EQ(::pclose(pipe), 0) << said;
    }
    EXPECT_TRUE(flipsim_test::contains(said, "lines......:")) << said;
    EXPECT_FALSE(flipsim_test::contains(said, "WARNING")) << said;
    std::filesystem::remove_all(dir);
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
