// Packages through flipsim --fap, as a user runs them: a refused package stops the run before
// anything starts, a fault stops the device with one report, and a clean run ends with each
// guest thread's stack and, with --stats, the counts as JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/fap/guest_memory.h"
#include "sim/fap/tests/fixtures.h"
#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using fap_test::PackageBytes;
using flipsim_test::contains;

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-run-test");
    return dir;
}

std::string dist(const std::string& file) {
    return std::string(FAP_DIR) + "/" + file;
}

// Writes the damaged copy as <name>/<app>.fap in the test folder (the file's name is the
// package's id), with the real debug file beside it.
std::string fixture(const std::string& app, const std::string& name,
                    void (*damage)(PackageBytes&)) {
    PackageBytes bytes(fap_test::read_bytes(dist(app + ".fap")));
    damage(bytes);
    std::string dir = folder() + "/" + name;
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + app + ".fap";
    fap_test::write_bytes(path, bytes.bytes());
    fap_test::write_bytes(dir + "/" + app + ".debug", fap_test::read_bytes(dist(app + ".debug")));
    return path;
}

// The guest address of a function's byte at offset in the real package: .text is placed first,
// at the image's base.
std::string text_address(const std::string& app, const std::string& function, uint32_t offset) {
    PackageBytes bytes(fap_test::read_bytes(dist(app + ".fap")));
    uint32_t address = sim::fap::IMAGE_BASE + (bytes.symbol(function)->st_value & ~1u) + offset;
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", address);
    return text;
}

int count_lines(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines;
}

TEST(PackageRun, ARefusedPackageStopsTheRunWithOneLineBeforeAnythingStarts) {
    std::string path =
        fixture("vellano", "bad_magic", [](PackageBytes& p) { p.manifest()[0] ^= 1; });
    flipsim_test::RunResult run = flipsim_test::run_flipsim(folder(), "vellano --headless --fap '" +
                                                                          path + "' -e 'key back'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "flipsim: " + path + ": .fapmeta: manifest magic 0x52474449 is not 0x52474448\n");
    EXPECT_EQ(run.out, "");
}

// The runner's PATH for one scope: empty of every tool, the cross toolchain's included.
class NoToolsOnPath {
  public:
    NoToolsOnPath() : saved_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
        setenv("PATH", "/nonexistent", 1);
    }
    ~NoToolsOnPath() { setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

// The reports read the debug file's line table themselves: file:line with no tool on PATH.
TEST(PackageRun, FaultsStopTheDeviceWithOneReport) {
    struct Case {
        const char* name;
        const char* app;
        void (*damage)(PackageBytes&);
        const char* script;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"NullWrite",
         "vellano",
         [](PackageBytes& p) {
             p.patch_function("input_callback", {0x2000, 0x6000});
         },
         "key ok",
         {"fault in thread \"gui\": write to unmapped memory at 0x00000000", "input_callback+0x2 (",
          "/vellano/vellano_app.cpp:", "r0   00000000"}},
        {"WriteToText",
         "vellano",
         [](PackageBytes& p) {
             p.patch_function("input_callback", {0x4678, 0x6000});
         },
         "key ok",
         // The store writes where r0 points: the function's own address plus 4 (pc as read).
         {"fault in thread \"gui\": write to .text at " +
              text_address("vellano", "input_callback", 4) + "\n",
          "input_callback+0x2"}},
        {"UndefinedInstruction",
         "vellano",
         [](PackageBytes& p) { p.patch_function("render_callback", {0xDE00}); },
         "wait 1",
         {"fault in thread \"gui\": undefined instruction", "render_callback+0x0"}},
        {"StackHog",
         "vellano",
         [](PackageBytes& p) {
             p.patch_function("vellano_app", {0xB4FF, 0xE7FD});
         },
         "wait 1",
         {"fault in thread \"vellano\": stack overflow (thread \"vellano\" ran into its guard)",
          "vellano_app+0x0"}},
        {"JumpIntoAStackGuard",
         "vellano",
         [](PackageBytes& p) {
             // bx to sp - 4096 (Thumb): code, not the stack, reaches the unmapped guard.
             p.patch_function("vellano_app", {0x4668, 0x2101, 0x0309, 0x1A40, 0x3001, 0x4700});
         },
         "wait 1",
         {"fault in thread \"vellano\": instruction fetch from unmapped memory at 0x",
          "(outside the package's functions)"}},
        {"CrashCall",
         "corvash",
         [](PackageBytes& p) {
             // The worker's check of its flags: skip the branch around the crash call.
             size_t at = p.find_in_function("uart_echo_worker", {0x2302, 0x469C});
             p.patch_at(at - 2, 0xBF00);
         },
         "uart \"x\"; wait 200",
         {"fault in thread \"UsbUartWorker\": furi_crash: check failed", "uart_echo_worker+0x22"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fixture(c.app, c.name, c.damage);
        std::string shot = std::string(c.name) + ".png";
        NoToolsOnPath no_tools;
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), std::string(c.app) + " --headless --screenshot " + shot + " --fap '" + path +
                          "' -e '" + c.script + "; key back'");
        EXPECT_EQ(run.status, 3) << run.err;
        // A halt after the first frame writes the screenshot asked for; one before it has none.
        std::string name = c.name;
        bool framed =
            name != "UndefinedInstruction" && name != "StackHog" && name != "JumpIntoAStackGuard";
        std::string png = test_support::read_file(folder() + "/" + shot);
        EXPECT_EQ(framed ? png.substr(1, 3) : png, framed ? "PNG" : "<absent>");
        EXPECT_EQ(count_lines(run.err.substr(run.err.find("device halted"))), 7) << run.err;
        for (const std::string& part : c.expected) {
            EXPECT_TRUE(contains(run.err, part)) << part << "\n" << run.err;
        }
        EXPECT_FALSE(contains(run.out, "audit:")) << run.out;
    }
}

TEST(PackageRun, TheAuditSeesWhatTheGuestLeaves) {
    // Every call to free goes to a function that changes nothing here instead (the console is
    // off already while Corvash runs).
    std::string path = fixture("corvash", "no_free", [](PackageBytes& p) {
        p.retarget_relocations("free", "furi_hal_console_disable");
    });
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        folder(), "corvash --headless --fap '" + path + "' -e 'wait 50; key back'");
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_TRUE(contains(run.out, "audit: leak: block: block of 28 bytes not freed\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "audit: clean")) << run.out;
}

TEST(PackageRun, StatsCountEachEntryPointAndEveryStack) {
    std::string stats = folder() + "/stats.json";
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        folder(), "vellano --headless --fap '" + dist("vellano.fap") + "' --stats '" + stats +
                      "' -e 'pwm C1 47; pwm C0 53; wait 100; key ok; key back'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "stack: thread \"vellano\": peak ")) << run.err;
    EXPECT_TRUE(contains(run.err, " of 2048 bytes\n")) << run.err;
    std::string json = test_support::read_file(stats);
    for (const char* part :
         {"{\"functions\": {", "\"vellano_app\": {\"calls\": 1, \"instructions\": {\"min\": ",
          "\"pulse_callback\": {\"calls\": ", "\"render_callback\": {\"calls\": ",
          "\"input_callback\": {\"calls\": 6, ", "\"threads\": {",
          "\"vellano\": {\"stack_budget\": 2048, \"stack_peak\": "}) {
        EXPECT_TRUE(contains(json, part)) << part << "\n" << json;
    }
}

// The package's own outputs fail like the run's others: exit 6, the file named once.
TEST(PackageRun, AStatsFileNobodyReadsIsNamedOnce) {
    std::string fifo = folder() + "/stats.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        folder(), "vellano --headless --timeout 500 --fap '" + dist("vellano.fap") + "' --stats '" +
                      fifo + "' -e 'wait 10; key back'");
    EXPECT_EQ(run.status, 6) << run.err;
    std::string message = "cannot write '" + fifo + "'";
    size_t first = run.err.find(message);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(message, first + 1), std::string::npos) << run.err;
}

TEST(PackageRun, PackageOptionsNeedAPackage) {
    struct Case {
        const char* option;
        const char* message;
    };
    const Case cases[] = {
        {"--stats x.json", "flipsim: --stats counts guest instructions: it needs --fap"},
        {"--cpu-clock", "flipsim: --cpu-clock times guest instructions: it needs --fap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), std::string("vellano --headless ") + c.option + " -e 'key back'");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
}

// On the instruction clock the worker's code takes time, so the echo leaves later than on the
// plain simulated clock; and two runs still give the same files, byte for byte.
TEST(PackageRun, TheInstructionClockShowsInTheTimesAndRepeatsExactly) {
    struct Output {
        std::string err, log, trace;
    };
    auto run = [](const std::string& name, const std::string& options) {
        std::string log = folder() + "/" + name + ".log";
        std::string trace = folder() + "/" + name + ".vcd";
        flipsim_test::RunResult r = flipsim_test::run_flipsim(
            folder(), "'" + dist("corvash.fap") + "' --headless " + options + " --uart-log '" +
                          log + "' --trace '" + trace +
                          "' -e 'uart \"hello world\\r\\n\"; wait 50; key back'");
        EXPECT_EQ(r.status, 0) << r.err;
        return Output{r.err, test_support::read_file(log), test_support::read_file(trace)};
    };
    Output first = run("cpu1", "--log-level none --cpu-clock");
    Output second = run("cpu2", "--log-level none --cpu-clock");
    Output plain = run("plain", "--log-level none");
    EXPECT_EQ(first.err, second.err);
    EXPECT_EQ(first.log, second.log);
    EXPECT_EQ(first.trace, second.trace);
    // The times of the greeting's RX line and of its echo, in microseconds.
    auto greeting = [](const std::string& log, const char* direction) {
        size_t at = log.find(std::string("] ") + direction + " 68 65 6c 6c 6f");
        if (at == std::string::npos) {
            return -1.0;
        }
        size_t open = log.rfind('[', at);
        return std::stod(log.substr(open + 1, at - open - 1)) * 1e6;
    };
    // One byte time, 86.8 us, in the log's whole microseconds.
    EXPECT_NEAR(greeting(plain.log, "TX") - greeting(plain.log, "RX"), 86.8, 1.0) << plain.log;
    // The app's start takes time of its own before the script sends, and the worker's code
    // holds the echo back by microseconds past its byte.
    EXPECT_GT(greeting(first.log, "RX"), greeting(plain.log, "RX")) << first.log;
    EXPECT_GT(greeting(first.log, "TX") - greeting(first.log, "RX"), 88.0) << first.log;
}

} // namespace
