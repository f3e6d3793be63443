// The viewer on the simulated device, in process: its first frame, the event loop's log lines
// and redraws for every key and type, the exit on a short Back only, the set-up and tear-down
// of the pins, and the same measurement from every kind of signal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/control.h"
#include "sim/gpio/control.h"
#include "vellano/accel.h"
#include "tests/support/files.h"

namespace {

namespace control = sim::control;
namespace pins = sim::gpio::control;

const std::string TRACE = "[T][vellano_app] Got event type: 0";
const std::string EXIT = "[I][vellano_app] Short-Back pressed. Exiting program.";

// The viewer's own lines since this test's boot (each boot starts the log history anew).
std::vector<std::string> app_log() {
    std::vector<std::string> lines;
    for (const std::string& line : control::log_lines()) {
        if (line.find("[vellano_app]") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string numbers_line(const std::string& text) {
    return "draw_str_aligned 30 55 0 2 \"" + text + "\"";
}

class Viewer : public ::testing::Test {
  protected:
    void SetUp() override { boot({}); }

    void boot(const std::vector<std::string>& options) {
        ASSERT_EQ(control::boot(options), "");
        control::start_app("vellano", vellano_app);
        ASSERT_TRUE(control::wait_first_frame(2000));
        ASSERT_TRUE(control::settle());
    }

    void TearDown() override {
        if (!control::wait_app(0)) {
            control::press(INPUT_KEY_BACK);
            ASSERT_TRUE(control::wait_app(2000));
        }
        EXPECT_EQ(control::finish(), std::vector<std::string>{});
    }

    // Waits for the redraw an event asks for, then for the device to go quiet.
    uint32_t frames_after(uint32_t before) {
        for (int i = 0; i < 200 && control::frame_number() == before; ++i) {
            sim::control::pass_ms(5);
        }
        control::settle();
        return control::frame_number();
    }

    std::string run(const std::string& line) {
        std::string out;
        std::string error = control::run_line(line, &out);
        EXPECT_EQ(error, "") << line;
        return out;
    }

    std::vector<std::string> frame_after_key() {
        uint32_t before = control::frame_number();
        control::press(INPUT_KEY_OK);
        frames_after(before);
        return control::frame_calls();
    }
};

TEST_F(Viewer, FirstFrameShowsZerosAndTheDotInTheTopRightCorner) {
    std::vector<std::string> expected = {
        "set_font 0",
        "draw_str_aligned 1 1 0 2 \"Vellano  C1:X C0:Y\"",
        numbers_line("0.000  0.000"),
        "draw_circle 127 0 2",
    };
    EXPECT_EQ(control::frame_calls(), expected);
}

TEST_F(Viewer, EveryEventButAShortBackLogsOnceAndRedrawsOnce) {
    const uint8_t keys[] = {INPUT_KEY_UP,   INPUT_KEY_DOWN, INPUT_KEY_RIGHT,
                            INPUT_KEY_LEFT, INPUT_KEY_OK,   INPUT_KEY_BACK};
    const uint8_t types[] = {INPUT_TYPE_PRESS, INPUT_TYPE_RELEASE, INPUT_TYPE_SHORT,
                             INPUT_TYPE_LONG, INPUT_TYPE_REPEAT};
    for (uint8_t key : keys) {
        for (uint8_t type : types) {
            if (key == INPUT_KEY_BACK && type == INPUT_TYPE_SHORT) {
                continue;
            }
            SCOPED_TRACE("key " + std::to_string(key) + " type " + std::to_string(type));
            size_t logged = app_log().size();
            uint32_t before = control::frame_number();
            control::send_input(key, type);
            EXPECT_EQ(frames_after(before), before + 1);
            std::vector<std::string> log = app_log();
            ASSERT_EQ(log.size(), logged + 1);
            EXPECT_EQ(log.back(), TRACE);
        }
    }
    EXPECT_FALSE(control::wait_app(50));
}

TEST_F(Viewer, ShortBackEndsAtItsShortEventAndDropsTheRest) {
    control::press(INPUT_KEY_BACK); // press, short, release
    int32_t result = -1;
    ASSERT_TRUE(control::wait_app(2000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(app_log(), (std::vector<std::string>{TRACE, TRACE, EXIT}));
}

// Types in turn, none of them a short Back: each is one event for the loop.
void burst(size_t count) {
    const uint8_t types[] = {INPUT_TYPE_PRESS, INPUT_TYPE_SHORT, INPUT_TYPE_RELEASE};
    for (size_t i = 0; i < count; ++i) {
        control::send_input(INPUT_KEY_OK, types[i % 3]);
    }
}

class BackThenBurst : public Viewer, public ::testing::WithParamInterface<size_t> {};

// More events behind the Back than the queue holds: the loop takes none of them, and the exit
// must not wait for room that never comes.
TEST_P(BackThenBurst, EndsAtTheBackAndDropsTheRest) {
    control::send_input(INPUT_KEY_BACK, INPUT_TYPE_PRESS);
    control::send_input(INPUT_KEY_BACK, INPUT_TYPE_SHORT);
    burst(GetParam());
    int32_t result = -1;
    ASSERT_TRUE(control::wait_app(5000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(app_log(), (std::vector<std::string>{TRACE, TRACE, EXIT}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BackThenBurst, ::testing::Values(9, 16, 100),
                         [](const auto& row) { return std::to_string(row.param) + "Events"; });

// While the loop runs, a burst far beyond the queue's length loses nothing.
TEST_F(Viewer, ABurstWhileRunningLosesNoEvent) {
    burst(100);
    for (int i = 0; i < 1000 && app_log().size() < 100; ++i) {
        sim::control::pass_ms(5);
    }
    control::settle();
    EXPECT_EQ(app_log(), std::vector<std::string>(100, TRACE));
    EXPECT_FALSE(control::wait_app(0));
}

TEST_F(Viewer, LongBackDoesNotEnd) {
    control::press(INPUT_KEY_BACK, true); // press, long, repeat, repeat, release
    control::settle();
    EXPECT_FALSE(control::wait_app(100));
    EXPECT_EQ(app_log(), std::vector<std::string>(5, TRACE));
}

TEST_F(Viewer, PinsAreSetUpAndRemovedInOrder) {
    EXPECT_EQ(pins::mode(&gpio_ext_pc1), GPIO_MODE_INTERRUPT_RISE_FALL);
    EXPECT_TRUE(pins::has_callback(&gpio_ext_pc1));
    EXPECT_TRUE(pins::has_callback(&gpio_ext_pc0));
    control::press(INPUT_KEY_BACK);
    ASSERT_TRUE(control::wait_app(2000));
    std::vector<std::string> expected = {"init C1 8 0 3", "add C1",    "init C0 8 0 3",
                                         "add C0",        "remove C0", "remove C1"};
    EXPECT_EQ(pins::history(), expected);
    EXPECT_FALSE(pins::has_callback(&gpio_ext_pc1));
    EXPECT_FALSE(pins::has_callback(&gpio_ext_pc0));
}

// Edges at 20 kHz on both pins while the viewer ends: the pins halt the device if a callback
// runs, or is removed, after its channel was freed, and the audit catches anything left over.
TEST_F(Viewer, TearDownWhileTheSignalsRunLeavesNothingBehind) {
    run("pwm C1 30 0.1");
    run("pwm C0 70 0.1");
    sim::control::pass_ms(50);
    uint64_t interrupts = pins::interrupts(&gpio_ext_pc1);
    EXPECT_GT(interrupts, 0u);
    control::press(INPUT_KEY_BACK);
    ASSERT_TRUE(control::wait_app(2000));
    uint64_t at_exit = pins::interrupts(&gpio_ext_pc1);
    sim::control::pass_ms(20);
    EXPECT_EQ(pins::interrupts(&gpio_ext_pc1), at_exit);
    EXPECT_EQ(control::audit_now(), std::vector<std::string>{});
}

TEST_F(Viewer, SignalsAloneDoNotRedraw) {
    run("pwm C1 47");
    run("pwm C0 53");
    uint32_t before = control::frame_number();
    sim::control::pass_ms(100);
    control::settle();
    EXPECT_EQ(control::frame_number(), before);
    EXPECT_EQ(control::frame_calls()[2], numbers_line("0.000  0.000"));
}

TEST_F(Viewer, AKeyAfterTheSignalsShowsTheirDutyCycles) {
    run("pwm C1 47");
    run("pwm C0 53");
    run("wait 100");
    run("key ok");
    std::string frame = run("frame");
    EXPECT_NE(frame.find(numbers_line("47.000  53.000") + "\n"), std::string::npos) << frame;
    EXPECT_NE(frame.find("draw_circle 96 48 2\n"), std::string::npos) << frame;
}

// Ten periods of C1 high 5.625 ms and C0 high 4.375 ms out of 10 ms, in microseconds.
std::string write_vcd(const std::string& x_name, const std::string& y_name) {
    static const std::string folder = test_support::make_temp_dir("vellano-app");
    std::string path = folder + "/vellano_same_values_" + x_name + ".vcd";
    std::ofstream out(path);
    out << "$timescale 1us $end\n$scope module board $end\n"
        << "$var wire 1 ! " << x_name << " $end\n$var wire 1 \" " << y_name << " $end\n"
        << "$upscope $end\n$enddefinitions $end\n";
    for (int period = 0; period <= 10; ++period) {
        int start = period * 10000;
        out << "#" << start << "\n1!\n1\"\n";
        if (period < 10) {
            out << "#" << start + 4375 << "\n0\"\n#" << start + 5625 << "\n0!\n";
        }
    }
    return path;
}

struct Source {
    const char* name;
    std::vector<std::string> lines;
};

class SameValues : public Viewer, public ::testing::WithParamInterface<Source> {};

TEST_P(SameValues, FromEveryKindOfSignal) {
    for (std::string line : GetParam().lines) {
        if (line == "vcd") {
            line = "vcd " + write_vcd("C1", "C0");
        } else if (line == "vcd-mapped") {
            line = "vcd " + write_vcd("xout", "yout") + " C1=xout C0=board.yout";
        }
        run(line);
    }
    sim::control::pass_ms(150);
    EXPECT_EQ(frame_after_key()[2], numbers_line("56.250  43.750"));
}

const Source sources[] = {
    {"Pwm", {"pwm C1 56.25", "pwm C0 43.75"}},
    {"Tilt", {"tilt 30 -30"}},
    {"Vcd", {"vcd"}},
    {"VcdMappedByName", {"vcd-mapped"}},
};

INSTANTIATE_TEST_SUITE_P(Sources, SameValues, ::testing::ValuesIn(sources),
                         [](const auto& row) { return std::string(row.param.name); });

// A duty change lands at the next period, so the value after it is the old or the new duty,
// never a mix; latency shifts every reading alike and leaves the values exact.
TEST_F(Viewer, DutyChangesAndLatencyKeepValuesExact) {
    control::press(INPUT_KEY_BACK);
    ASSERT_TRUE(control::wait_app(2000));
    EXPECT_EQ(control::finish(), std::vector<std::string>{});
    boot({"--pwm", "C1=47.5,C0=53", "--irq-latency-us", "7"});
    run("wait 50");
    EXPECT_EQ(frame_after_key()[2], numbers_line("47.500  53.000"));
    run("pwm C1 52.5");
    run("wait 50");
    EXPECT_EQ(frame_after_key()[2], numbers_line("52.500  53.000"));
}

} // namespace
