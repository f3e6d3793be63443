// Starts of device packages: a package runs as its file names it, each start begins from a fresh
// image, and guest code that never returns or sleeps for ever, wherever it runs, ends the run
// with a report that says where, at the timeout at the latest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/fap/core.h"
#include "sim/fap/runner.h"
#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"
#include "tests/support/time_scale.h"

namespace {

using flipsim_test::contains;

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-launch-test");
    return dir;
}

std::string fixture(const std::string& name) {
    return std::string(FIXTURE_DIR) + "/" + name + ".fap";
}

bool is_dir(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(PackageLaunch, APackageRunsAsItsFileNamesIt) {
    const std::string corvash = std::string(FAP_DIR) + "/corvash.fap";
    const std::string given[] = {"'" + corvash + "'", "--fap '" + corvash + "'",
                                 "corvash --fap '" + corvash + "'"};
    for (size_t i = 0; i < std::size(given); ++i) {
        SCOPED_TRACE(given[i]);
        std::string storage = folder() + "/storage" + std::to_string(i);
        flipsim_test::RunResult run = flipsim_test::run_flipsim(
            folder(), given[i] + " --headless --log-level none --storage '" + storage +
                          "' -e 'uart \"hi\\r\\n\"; wait 100; key back'");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "stack: thread \"corvash\": peak ")) << run.err;
        EXPECT_TRUE(is_dir(storage + "/apps_data/corvash"));
        EXPECT_FALSE(is_dir(storage + "/apps_data/vellano"));
    }
}

TEST(PackageLaunch, AnotherAppOrASecondPackageIsRefusedWithOneLine) {
    const std::string corvash = std::string(FAP_DIR) + "/corvash.fap";
    const std::string vellano = std::string(FAP_DIR) + "/vellano.fap";
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"vellano --fap '" + corvash + "'",
         "vellano: the package '" + corvash +
             "' is \"corvash\"; name no app with --fap, or that one"},
        {"'" + corvash + "' --fap '" + vellano + "'",
         "two packages given: '" + corvash + "' and --fap '" + vellano + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        flipsim_test::RunResult run =
            flipsim_test::run_flipsim(folder(), c.arguments + " --headless -e 'key back'");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "flipsim: " + c.message);
        EXPECT_EQ(run.out, "");
    }
}

// The counter package adds one to a .bss word and returns it: a second start on the same
// device sees the word as the loader placed it, not as the first start left it.
TEST(PackageLaunch, EveryStartBeginsFromAFreshImage) {
    std::string storage = test_support::make_temp_dir("fap-launch-storage");
    ASSERT_EQ(sim::control::boot({"--storage", storage, "--log-level", "none"}), "");
    ASSERT_EQ(sim::fap::load(fixture("counter"), false), "");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        sim::control::start_app("counter", sim::fap::run_entry);
        int32_t result = 0;
        ASSERT_TRUE(sim::control::wait_app(5000, &result));
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(sim::control::finish(), std::vector<std::string>{});
}

// Entries share the device's engines: the app thread's entry holds one for the whole run, and
// every short callback (the GUI's draws, the pins' edges under PWM, the view dispatcher's input
// callbacks nested below the app's entry) takes the other one in turn, since none of them runs
// while another waits in the firmware. An engine for each context and nesting depth made three.
TEST(PackageLaunch, EntriesThatDoNotOverlapShareOneEngine) {
    std::string storage = test_support::make_temp_dir("fap-launch-engines");
    ASSERT_EQ(
        sim::control::boot({"--storage", storage, "--log-level", "none", "--pwm", "C1=40,C0=60"}),
        "");
    ASSERT_EQ(sim::fap::load(std::string(FAP_DIR) + "/vellano.fap", false), "");
    uint64_t before = sim::fap::engines_opened();
    sim::control::start_app("vellano", sim::fap::run_entry);
    ASSERT_TRUE(sim::control::wait_first_frame(5000));
    for (const char* line : {"wait 100", "key ok", "key right", "key back"}) {
        EXPECT_EQ(sim::control::run_line(line), "") << line;
    }
    int32_t result = -1;
    ASSERT_TRUE(sim::control::wait_app(5000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sim::fap::engines_opened() - before, 2u);
    EXPECT_EQ(sim::control::finish(), std::vector<std::string>{});
}

// The busy package returns the cycles its counter saw pass over a loop of 2 x 100000
// instructions and one firmware call. On the instruction clock each instruction is a cycle and
// the call its fixed cost; without it, guest code takes no time. Both runs pay the same for the
// counter reads themselves, so the difference is the guest's own cycles (within the one cycle
// the counter's rounding can move).
TEST(PackageLaunch, OnTheInstructionClockGuestInstructionsTakeTheirCycles) {
    int32_t cycles[2] = {};
    for (bool cpu_clock : {false, true}) {
        SCOPED_TRACE(cpu_clock);
        std::string storage = test_support::make_temp_dir("fap-launch-busy");
        ASSERT_EQ(sim::control::boot({"--storage", storage, "--log-level", "none"}), "");
        ASSERT_EQ(sim::fap::load(fixture("busy"), false, cpu_clock), "");
        sim::control::start_app("busy", sim::fap::run_entry);
        ASSERT_TRUE(sim::control::wait_app(5000, &cycles[cpu_clock]));
        EXPECT_EQ(sim::control::finish(), std::vector<std::string>{});
    }
    const int32_t guest = 2 * 100000 + 5 + static_cast<int32_t>(sim::fap::FIRMWARE_CALL_CYCLES);
    EXPECT_NEAR(cycles[1] - cycles[0], guest, 1) << cycles[0] << " and " << cycles[1];
    EXPECT_LT(cycles[0], 10);
}

// The edge_loop package counts pin C0's edges during 31 ms of guest code that calls no
// firmware (2 x 1000000 instructions). Under a 10 ms PWM, edges fall every 5 ms: on the
// instruction clock they preempt the loop and are counted; without it the loop takes no time
// and sees none.
TEST(PackageLaunch, OnTheInstructionClockInterruptsPreemptGuestCode) {
    int32_t edges[2] = {-1, -1};
    for (bool cpu_clock : {false, true}) {
        SCOPED_TRACE(cpu_clock);
        std::string storage = test_support::make_temp_dir("fap-launch-edge-loop");
        ASSERT_EQ(sim::control::boot(
                      {"--storage", storage, "--log-level", "none", "--pwm", "C1=50,C0=50"}),
                  "");
        ASSERT_EQ(sim::fap::load(fixture("edge_loop"), false, cpu_clock), "");
        sim::control::start_app("edge_loop", sim::fap::run_entry);
        ASSERT_TRUE(sim::control::wait_app(5000, &edges[cpu_clock]));
        EXPECT_EQ(sim::control::finish(), std::vector<std::string>{});
    }
    EXPECT_EQ(edges[0], 0);
    // 31.25 ms of edges every 5 ms: six, or seven as the loop's start falls.
    EXPECT_GE(edges[1], 6);
    EXPECT_LE(edges[1], 7);
}

// Each fixture is stuck as soon as its code first runs, and the guest watchdog names an entry
// only once it is stuck, however late that comes: a short timeout shows the same ending. Guest
// code that spins costs its whole timeout of host time.
TEST(PackageLaunch, GuestCodeThatNeverReturnsEndsTheRunSayingWhere) {
    const std::string timeout = std::to_string(test_support::scaled_ms(200));
    const std::string ended =
        "flipsim: the run did not end within " + timeout + " ms (--timeout): ";
    struct Case {
        const char* package;
        const char* options;
        const char* script;
        int status;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The app thread itself: it holds the one core, so the watchdog ends the run.
        {"spin",
         "",
         "wait 10",
         4,
         {ended + "guest code did not return: entry in thread \"spin\", stopped at 0x",
          " entry+0x0"}},
        // A callback left behind by an app that returned: tear-down would wait for it.
        {"edge_forever",
         "--pwm C1=50,C0=50",
         "wait 10",
         4,
         {ended + "pin C0's edge callback has not returned for ",
          "; guest code did not return: on_edge (pin C0's edge callback), stopped at 0x",
          " on_edge+0x0"}},
        // The script's bytes reach the callback on the line's own thread, never the script's.
        {"uart_forever",
         "",
         "uart \"x\"",
         4,
         {ended + "UART 0's receive callback has not returned for ",
          "; guest code did not return: on_byte (UART 0's receive callback), stopped at 0x",
          " on_byte+0x0"}},
        // A draw callback on the GUI thread, which tear-down joins.
        {"draw_forever",
         "",
         "wait 10",
         4,
         {ended + "guest code did not return: on_draw in thread \"gui\", stopped at 0x",
          " on_draw+0x0"}},
        {"sleep",
         "",
         "wait 10",
         3,
         {"flipsim: device halted: fault in thread \"sleep\": wfi waits for an interrupt that "
          "never comes at ",
          "pc 0x", " entry+0x2\n"}},
    };
    // Side by side, each in a folder of its own: stuck guest code waits without using the
    // host, so the runs cost their wall time once, not once each.
    std::vector<std::future<flipsim_test::RunResult>> runs;
    for (const Case& c : cases) {
        std::string dir = folder() + "/" + c.package;
        std::filesystem::create_directory(dir);
        runs.push_back(std::async(std::launch::async, flipsim_test::run_flipsim, dir,
                                  "'" + fixture(c.package) + "' " + c.options +
                                      " --headless --timeout " + timeout +
                                      " --log-level none -e '" + c.script + "'"));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.package);
        flipsim_test::RunResult run = runs[i].get();
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& part : c.expected) {
            EXPECT_TRUE(contains(run.err, part)) << part << "\n" << run.err;
        }
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
