// The runner's traces read by the tools people open them with, run as the trace guide
// (docs/guide/traces.md) gives them: sigrok-cli's PWM and UART decoders, zcat for a gzip trace,
// and GTKWave's vcd2fst and fst2vcd. Each test skips where its tool is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/gpio/vcd.h"
#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using test_support::read_file;

// The guide's commands, as the tests below run them.
const char* const PWM_DUTY =
    "sigrok-cli -i run.vcd -I vcd:downsample=10 -P pwm:data=C1 -A pwm=duty-cycle";
const char* const UART_RX = "sigrok-cli -i run.vcd -I vcd:downsample=100 -P "
                            "uart:rx=UART0_RX:tx=UART0_TX:baudrate=115200:format=ascii "
                            "-A uart=rx-data";
const char* const UART_TX = "sigrok-cli -i run.vcd -I vcd:downsample=100 -P "
                            "uart:rx=UART0_RX:tx=UART0_TX:baudrate=115200:format=ascii "
                            "-A uart=tx-data";
const char* const CONSOLE_TX = "sigrok-cli -i run.vcd -I vcd:downsample=100 -P "
                               "uart:rx=UART0_RX:tx=UART0_TX:baudrate=230400:format=ascii "
                               "-A uart=tx-data";
const char* const GZIP_RX = "zcat run.vcd.gz | sigrok-cli -i - -I vcd:downsample=100 -P "
                            "uart:rx=UART0_RX:baudrate=115200:format=ascii -A uart=rx-data";
const char* const GZIP_FST = "zcat run.vcd.gz | vcd2fst -v - -f run.fst";
const char* const FST_VCD = "fst2vcd -f run.fst";

bool installed(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// What the shell command printed (both streams) in folder; the test fails unless it exits 0.
std::string shell(const std::string& folder, const std::string& command) {
    std::string line = "cd '" + folder + "' && (" + command + ") 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen: " << command;
        return "";
    }
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
    return out;
}

void flipsim(const std::string& folder, const std::string& arguments) {
    flipsim_test::RunResult run = flipsim_test::run_flipsim(folder, arguments);
    ASSERT_EQ(run.status, 0) << arguments << "\n" << run.err;
}

// The values of sigrok-cli's annotation lines ("uart-1: 6F" gives "6F").
std::vector<std::string> annotations(const std::string& out) {
    std::vector<std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            values.push_back(line.substr(colon + 2));
        }
    }
    return values;
}

// The bytes an ASCII-format UART decode gave, with its "[0D]" forms turned back into bytes.
std::string ascii(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& v : values) {
        if (v.size() == 4 && v[0] == '[' && v[3] == ']') {
            text += static_cast<char>(std::stoi(v.substr(1, 2), nullptr, 16));
        } else {
            text += v;
        }
    }
    return text;
}

// The duty cycles the screen shows for C1, one for each frame the run printed, in order.
std::vector<std::string> screen_duties(const std::string& out) {
    const std::string marker = "draw_str_aligned 30 55 0 2 \"";
    std::vector<std::string> duties;
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
        at += marker.size();
        duties.push_back(out.substr(at, out.find(' ', at) - at));
    }
    return duties;
}

// Vellano's screen against sigrok's PWM decoder: every period sigrok reads, rounded to three
// decimals, is what the screen shows, from a 1 ms period on.
//
// sigrok reads the trace as the guide does, at 10 ns a sample: a tenth of the samples of its
// nanosecond unit, and still exact for every case here. sigrok puts an edge at t ns on sample
// t / 10, rounded down. Each period is a whole number of milliseconds and starts on the 125 ns
// grid (at 0 or 5 ns past a multiple of 10), so a period reads its length exactly, and a high
// time h reads as h rounded down to 10 ns (a rise at 0) or to the nearest 10 ns (a rise at 5):
// 123453 ns reads 123450, 333344 reads 333340, 1000 and 4730000 read themselves, 2629625
// reads 2629620 or 2629630. Each rounds to the screen's third decimal, and so does the 1 ns
// reading. No coarser sample period is exact for all: at 20 ns 12.345 reads 12.344, at 25 ns
// 33.334 reads 33.3325. An edge one 15.625 ns tick off still moves each 1 ms case's third
// decimal.
TEST(TraceTools, SigrokReadsTheDutyCycleTheScreenShowsToThreeDecimals) {
    if (!installed("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    struct Case {
        const char* duty;
        int period_ms;
        int wait_ms; // before OK: the last case's period and two of this one's, so that the
                     // screen has timed one (a change takes effect at the next period)
    };
    // sigrok reads a hundred thousand samples for each millisecond of trace, so the cases share
    // one run and one decode: each sets its signal, waits, and takes a frame after OK. A case's
    // stretch of trace runs until the next case's signal takes over, so it holds the 24 ms of
    // OK and the frame's settling too; the waits make each stretch at least eleven periods, so
    // that sigrok reads ten whole ones. The run ends by its own Back, which
    // ends the trace sooner than the end of a script does.
    const Case cases[] = {
        {"12.345", 1, 2}, {"33.3337", 1, 2}, {"0.1", 1, 2}, {"87.6543", 3, 10}, {"47.3", 10, 85}};
    std::string script;
    for (const Case& c : cases) {
        script += "pwm C1 " + std::string(c.duty) + " " + std::to_string(c.period_ms) + "; wait " +
                  std::to_string(c.wait_ms) + "; key ok; frame; ";
    }
    test_support::TempDir folder("trace-tools-duty");
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        folder.path(), "vellano --headless --storage sd --log-level none --trace run.vcd -e '" +
                           script + "key back'");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> screens = screen_duties(run.out);
    ASSERT_EQ(screens.size(), std::size(cases)) << run.out;
    // Every change takes effect at a period's end, so no period sigrok reads mixes two cases:
    // its readings come in one stretch of equal values for each case, in the cases' order. A
    // reading that differs from its stretch's makes a stretch of its own and fails the match.
    std::vector<std::vector<std::string>> stretches;
    for (const std::string& d : annotations(shell(folder.path(), PWM_DUTY))) {
        if (stretches.empty() || stretches.back().back() != d) {
            stretches.emplace_back();
        }
        stretches.back().push_back(d);
    }
    ASSERT_EQ(stretches.size(), std::size(cases)) << "sigrok's readings change more often than "
                                                     "the signal does";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].duty) + " % of " + std::to_string(cases[i].period_ms) +
                     " ms");
        EXPECT_GE(stretches[i].size(), 10u);
        char rounded[32];
        std::snprintf(rounded, sizeof rounded, "%.3f", std::stod(stretches[i].front()));
        EXPECT_EQ(rounded, screens[i]) << "sigrok read " << stretches[i].front();
    }
}

// Corvash echoing a line fed at boot, the guide's first example: the console's boot line goes
// out at 230400 baud, the app's echo at the 115200 it sets, and a byte fed at boot is seen
// after the line's idle level.
class CorvashTrace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new test_support::TempDir("trace-tools-corvash");
        // Each run on a card of its own, so that all start alike. Unpaced, the line takes no
        // time and the bytes arrive at the moment the app has started.
        for (std::string run :
             {"run.vcd", "run.vcd.gz", "again.vcd.gz", "unpaced.vcd --uart-pacing off"}) {
            flipsim(folder_->path(), "corvash --headless --storage sd-" +
                                         run.substr(0, run.find(' ')) + " --trace " + run +
                                         " -e 'uart \"hello\\r\"; wait 20; key back'");
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static const std::string& folder() { return folder_->path(); }

    static inline test_support::TempDir* folder_ = nullptr;
};

TEST_F(CorvashTrace, SigrokDecodesTheBytesFedAtBootAndTheConsolesBootLine) {
    if (!installed("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    std::string received = ascii(annotations(shell(folder(), UART_RX)));
    EXPECT_EQ(received, "hello\r");
    std::string on_unpaced = UART_RX;
    on_unpaced.replace(on_unpaced.find("run.vcd"), 7, "unpaced.vcd");
    std::string unpaced = ascii(annotations(shell(folder(), on_unpaced)));
    EXPECT_EQ(unpaced, "hello\r");
    std::string sent = ascii(annotations(shell(folder(), UART_TX)));
    EXPECT_TRUE(sent.size() >= 6 && sent.substr(sent.size() - 6) == "hello\r") << sent;
    std::string console = ascii(annotations(shell(folder(), CONSOLE_TX)));
    EXPECT_EQ(console.rfind("0 [D][CORVASH] corvash_app\r\n", 0), 0u) << console;
}

// A trace named .vcd.gz is the same trace gzip-compressed, the same bytes from run to run, and
// the guide's pipelines read it: zcat into sigrok-cli, zcat into vcd2fst for GTKWave's FST.
TEST_F(CorvashTrace, AGzipTraceIsThePlainTraceCompressed) {
    if (!installed("zcat")) {
        GTEST_SKIP() << "zcat is not installed";
    }
    std::string plain = read_file(folder() + "/run.vcd");
    std::string gz = read_file(folder() + "/run.vcd.gz");
    ASSERT_GT(plain.size(), 1000u);
    EXPECT_EQ(shell(folder(), "zcat run.vcd.gz"), plain);
    EXPECT_LT(gz.size(), plain.size() / 2);
    EXPECT_EQ(read_file(folder() + "/again.vcd.gz"), gz);
    if (installed("sigrok-cli")) {
        EXPECT_EQ(ascii(annotations(shell(folder(), GZIP_RX))), "hello\r");
    }
    if (installed("vcd2fst") && installed("fst2vcd")) {
        shell(folder(), std::string(GZIP_FST) + " && " + FST_VCD + " > back.vcd");
        const sim::gpio::PinSignals lines = {"UART0_RX", "UART0_TX"};
        sim::gpio::PinTraces ours;
        sim::gpio::PinTraces theirs;
        ASSERT_EQ(sim::gpio::vcd_load(folder() + "/run.vcd", lines, ours), "");
        ASSERT_EQ(sim::gpio::vcd_load(folder() + "/back.vcd", lines, theirs), "");
        ASSERT_GT(ours[1].size(), 20u);
        EXPECT_EQ(theirs, ours);
    }
}

// The guide gives the commands these tests run, so that they are the ones that work.
TEST(TraceTools, TheGuideGivesTheCommandsTheseTestsRun) {
    std::string guide = read_file(TRACE_GUIDE);
    for (const char* command :
         {PWM_DUTY, UART_RX, UART_TX, CONSOLE_TX, GZIP_RX, GZIP_FST, FST_VCD}) {
        EXPECT_NE(guide.find(command), std::string::npos) << command;
    }
}

} // namespace
