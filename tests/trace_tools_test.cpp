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
const char* const PWM_DUTY = "sigrok-cli -i run.vcd -I vcd -P pwm:data=C1 -A pwm=duty-cycle";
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

// The duty cycle the screen shows for C1, from the run's last frame.
std::string screen_duty(const std::string& frame) {
    const std::string marker = "draw_str_aligned 30 55 0 2 \"";
    size_t at = frame.rfind(marker);
    if (at == std::string::npos) {
        return "<no numbers on the screen>";
    }
    at += marker.size();
    return frame.substr(at, frame.find(' ', at) - at);
}

// Vellano's screen against sigrok's PWM decoder: every period sigrok reads, rounded to three
// decimals, is what the screen shows, from a 1 ms period on.
TEST(TraceTools, SigrokReadsTheDutyCycleTheScreenShowsToThreeDecimals) {
    if (!installed("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    struct Case {
        const char* duty;
        int period_ms;
        int wait_ms; // before OK: at least two periods, so that the screen has timed one
    };
    // sigrok reads a nanosecond a sample, a million samples for each millisecond of trace, so
    // each run is as short as its check allows: OK, the frame's settling and Back add 40 ms,
    // and the wait makes that at least eleven periods, so that sigrok reads ten whole ones.
    // Each run ends by its own Back, which ends the trace sooner than the end of a script does.
    const Case cases[] = {
        {"12.345", 1, 2}, {"33.3337", 1, 2}, {"0.1", 1, 2}, {"87.6543", 3, 6}, {"47.3", 10, 85}};
    test_support::TempDir folder("trace-tools-duty");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.duty) + " % of " + std::to_string(c.period_ms) + " ms");
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder.path(), "vellano --headless --storage sd --log-level none --trace run.vcd -e "
                           "'pwm C1 " +
                               std::string(c.duty) + " " + std::to_string(c.period_ms) + "; wait " +
                               std::to_string(c.wait_ms) + "; key ok; frame; key back'");
        ASSERT_EQ(run.status, 0) << run.err;
        std::string screen = screen_duty(run.out);
        std::vector<std::string> duties = annotations(shell(folder.path(), PWM_DUTY));
        ASSERT_GE(duties.size(), 10u);
        for (const std::string& d : duties) {
            char rounded[32];
            std::snprintf(rounded, sizeof rounded, "%.3f", std::stod(d));
            EXPECT_EQ(rounded, screen) << "sigrok read " << d;
        }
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
