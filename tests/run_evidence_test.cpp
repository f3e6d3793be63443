// What a run leaves behind, from the outside: a run that fails after it started keeps every
// output it was asked for, whole and finished up to its end (the evidence of the failure), and
// the runner reads, writes and removes nothing but its own files, never waits on a file past its
// deadline, and never follows a link a package or a planted file lays for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;
using test_support::read_file;

const std::string DIST = FLIPSIM_DIST;

std::string temp_dir() {
    return test_support::make_temp_dir("flipsim-evidence");
}

int shell(const std::string& command) {
    int raw = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Standard output of a shell command, or "<failed>" when it did not exit 0.
std::string shell_output(const std::string& command) {
    std::string file = test_support::make_temp_dir("flipsim-evidence-out") + "/out";
    int raw = std::system((command + " >'" + file + "' 2>&1").c_str());
    std::string text = read_file(file);
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? text : "<failed>";
}

// The time of a dump's last "#T" line in seconds, by its own $timescale; -1 without one.
double last_time_s(const std::string& vcd) {
    size_t scale_at = vcd.find("$timescale");
    size_t at = vcd.rfind("\n#");
    if (scale_at == std::string::npos || at == std::string::npos) {
        return -1;
    }
    std::string scale = vcd.substr(scale_at + 10, vcd.find("$end", scale_at) - scale_at - 10);
    double factor = std::atof(scale.c_str());
    const std::pair<const char*, double> units[] = {
        {"ps", 1e-12}, {"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}};
    for (const auto& [unit, seconds] : units) {
        if (contains(scale, unit)) {
            factor *= seconds;
            break;
        }
    }
    return std::atof(vcd.c_str() + at + 2) * factor;
}

// A run that fails after it started (an expectation, the timeout, a package's run) keeps each
// output whole: the trace opens in GTKWave's converter and in sigrok with the bytes it carried,
// the UART log and output, the log, the screenshot, the counts and the coverage are all there.
TEST(RunEvidence, AFailingRunKeepsEveryOutputWholeUpToItsEnd) {
    struct Case {
        const char* name;
        std::string run; // what follows the outputs
        int status;
        bool package;
    };
    const std::string outputs = " --trace t.vcd --uart-log u.log --uart-out o.bin --log l.log "
                                "--screenshot s.png";
    const Case cases[] = {
        {"expectation",
         "corvash --headless" + outputs +
             " -e 'uart \"hello\\r\"; wait 50; expect screen \"nothere\"; key back'",
         7, false},
        {"timeout",
         "corvash --headless --timeout 2000" + outputs + " -e 'uart \"hello\\r\"; wait 5000'", 4,
         false},
        {"package",
         "'" + DIST + "/corvash.fap' --headless --stats st.json --coverage c.info" + outputs +
             " -e 'uart \"hello\\r\"; wait 50; expect screen \"nothere\"'",
         7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = temp_dir();
        flipsim_test::RunResult result = flipsim_test::run_flipsim(dir, c.run);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string vcd = read_file(dir + "/t.vcd");
        // The dump runs on to the run's end, past the last byte's frames.
        EXPECT_GE(last_time_s(vcd), 0.05) << vcd.substr(vcd.size() > 200 ? vcd.size() - 200 : 0);
        EXPECT_EQ(shell("vcd2fst '" + dir + "/t.vcd' '" + dir + "/t.fst'"), 0);
        std::string bytes = shell_output("sigrok-cli -i '" + dir +
                                         "/t.vcd' -I vcd -P uart:rx=UART0_RX:baudrate=115200 "
                                         "-A uart=rx-data");
        EXPECT_TRUE(contains(bytes, "68\nuart-1: 65\nuart-1: 6C\nuart-1: 6C\nuart-1: 6F")) << bytes;
        EXPECT_TRUE(contains(read_file(dir + "/u.log"), "RX 68 65 6c 6c 6f 0d"));
        EXPECT_TRUE(contains(read_file(dir + "/o.bin"), "hello\r"));
        EXPECT_TRUE(contains(read_file(dir + "/l.log"), "[D][CORVASH]"));
        EXPECT_EQ(read_file(dir + "/s.png").substr(1, 3), "PNG");
        if (c.package) {
            EXPECT_TRUE(contains(read_file(dir + "/st.json"), "\"functions\": {\""));
            EXPECT_TRUE(contains(read_file(dir + "/c.info"), "end_of_record"));
        }
        std::filesystem::remove_all(dir);
    }
}

// A run that fails for hundreds of seconds of device time still ends its dump at its end.
TEST(RunEvidence, ALongFailingRunsTraceReachesItsEnd) {
    std::string dir = temp_dir();
    flipsim_test::RunResult result = flipsim_test::run_flipsim(
        dir, "vellano --headless --timeout 700000 --pwm C1=30,C0=70 --trace t.vcd "
             "-e 'wait 600000; expect screen \"nothere\"'");
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_GE(last_time_s(read_file(dir + "/t.vcd")), 600.0);
    EXPECT_EQ(shell("vcd2fst '" + dir + "/t.vcd' '" + dir + "/t.fst'"), 0);
    std::filesystem::remove_all(dir);
}

// A run refused before the device started leaves nothing: not the log it had opened, not a line
// in a log that was there already.
TEST(RunEvidence, ARunRefusedAtBootLeavesTheLogAsItWas) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::ofstream(dir + "/old.log") << "before\n";
    for (const char* log : {"new.log", "old.log"}) {
        SCOPED_TRACE(log);
        flipsim_test::RunResult result =
            flipsim_test::run_flipsim(dir, std::string("corvash --headless --timeout 200 --log ") +
                                               log + " --trace fifo -e 'wait 10'");
        EXPECT_EQ(result.status, 6) << result.err;
    }
    EXPECT_EQ(test_support::kind_of(dir + "/new.log"), "absent");
    EXPECT_EQ(read_file(dir + "/old.log"), "before\n");
    std::filesystem::remove_all(dir);
}

} // namespace
