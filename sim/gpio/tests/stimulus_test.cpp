// The signals on pins C0 and C1 as the app's interrupts see them: PWM edges exact in ticks,
// duty changes at the next period, latency and jitter, the tilt's duty cycles, idle, VCD
// replay, the options and commands that set them, and the interactive keys and status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/control.h"
#include "sim/gpio/control.h"
#include "sim/module.h"
#include "tests/support/files.h"

namespace {

namespace control = sim::control;
namespace pins = sim::gpio::control;

// What the app would learn in its interrupt: the cycle counter's reading and the pin's level.
struct Edge {
    uint32_t reading;
    bool high;
};

// Edges by pin, index 0 for C0 and 1 for C1. The mutex lets a test read the lists while interrupts
// may still be adding to them.
struct Recorder {
    std::mutex mutex;
    std::vector<Edge> edges[2];
};
Recorder recorder;

void record(void* context) {
    const GpioPin* pin = static_cast<const GpioPin*>(context);
    // The counter and the level are read before the lock is taken, so the lock covers only the
    // append.
    Edge edge{furi_hal_cortex_timer_get(0).start, (pin->port->idr & pin->pin) != 0};
    std::lock_guard lock(recorder.mutex);
    recorder.edges[pin == &gpio_ext_pc1 ? 1 : 0].push_back(edge);
}

const GpioPin* const PINS[] = {&gpio_ext_pc0, &gpio_ext_pc1};

void sleep_ms(int ms) {
    control::pass_ms(ms);
}

// Boots a device with both pins recording before each test and ends it afterwards. A test that
// needs other options calls shut_down and then boot with them, which also empties the recorded
// edges.
class Stimulus : public ::testing::Test {
  protected:
    void SetUp() override { boot({}); }
    void TearDown() override { shut_down(); }

    void boot(std::vector<std::string> options) {
        options.insert(options.end(), {"--log-level", "none"});
        // A failed assertion leaves only this function, before booted_ is set, so shut_down then
        // has nothing to undo.
        ASSERT_EQ(control::boot(options), "");
        booted_ = true;
        for (const GpioPin* pin : PINS) {
            furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                               GPIO_SPEED_VERY_HIGH);
            furi_hal_gpio_add_int_callback(pin, record, const_cast<GpioPin*>(pin));
        }
    }

    void shut_down() {
        // Makes a second call harmless: tests shut down by themselves, and TearDown calls this
        // again.
        if (!booted_) {
            return;
        }
        // The callbacks go first, because finish reports those still installed as leaks.
        for (const GpioPin* pin : PINS) {
            furi_hal_gpio_remove_int_callback(pin);
        }
        control::finish();
        booted_ = false;
        // Cleared once the device has ended, so the next boot in the same test starts with empty
        // lists.
        std::lock_guard lock(recorder.mutex);
        recorder.edges[0].clear();
        recorder.edges[1].clear();
    }

    // A refused command is reported as a failure, but the assertion returns only from this helper
    // and the test carries on.
    void run(const std::string& line) { ASSERT_EQ(control::run_line(line), "") << line; }

    // Returns a copy made under the lock, so callers can walk it while further edges arrive.
    std::vector<Edge> edges(int pin) {
        std::lock_guard lock(recorder.mutex);
        return recorder.edges[pin];
    }

    // Waits (at most two seconds: a loaded host may run the stimulus late) for count edges.
    std::vector<Edge> wait_edges(int pin, size_t count) {
        // The wait can run out, so the result may hold fewer edges than asked for and callers
        // check its size themselves.
        for (int i = 0; i < 400 && edges(pin).size() < count; ++i) {
            sleep_ms(5);
        }
        return edges(pin);
    }

    // Ticks from each rising edge to the falling edge after it, and from rise to rise.
    std::vector<uint32_t> highs(int pin) { return spans(pin, false); }
    std::vector<uint32_t> periods(int pin) { return spans(pin, true); }

    // Pairs each rise with the first later edge of the wanted level. With a rise at 0, a fall at
    // 16000 and a rise at 64000, the span is 16000 to the fall and 64000 to the next rise. A rise
    // whose partner has not been recorded yet adds nothing. Unsigned subtraction keeps a span
    // right when the counter wraps inside it.
    std::vector<uint32_t> spans(int pin, bool to_next_rise) {
        std::vector<Edge> e = edges(pin);
        std::vector<uint32_t> out;
        // Written as i + 1 < size because size - 1 would wrap to a huge number for an empty list.
        for (size_t i = 0; i + 1 < e.size(); ++i) {
            if (!e[i].high) {
                continue;
            }
            for (size_t j = i + 1; j < e.size(); ++j) {
                if (e[j].high == to_next_rise) {
                    out.push_back(e[j].reading - e[i].reading);
                    break;
                }
            }
        }
        return out;
    }

    bool booted_ = false;
};

// Finds the module by name to reach its key and status functions. It aborts if there is none, so
// the returned reference is valid whenever the call returns.
const sim::Module& gpio_module() {
    for (const sim::Module* module : sim::modules()) {
        if (std::string(module->name) == "gpio") {
            return *module;
        }
    }
    std::abort();
}

// A command line and the signal it should give, with the high time and the period in ticks of 64
// MHz.
struct Pwm {
    const char* name;
    const char* command;
    int pin;
    uint32_t high;
    uint32_t period;
};

// One millisecond is 64000 ticks, so 62.5 % of 2 ms is 0.625 * 128000 = 80000. The third row
// leaves the period out and expects 10 ms, or 640000 ticks, of which 47.5 % is 304000.
const Pwm pwms[] = {
    {"QuarterOfOneMs", "pwm C1 25 1", 1, 16000, 64000},
    {"FiveEighthsOfTwoMs", "pwm C0 62.5 2", 0, 80000, 128000},
    {"DefaultTenMsPeriod", "pwm C1 47.5", 1, 304000, 640000},
    {"TenthOfAPercent", "pwm C0 0.1 1", 0, 64, 64000},
};

class PwmTiming : public Stimulus, public ::testing::WithParamInterface<Pwm> {};

TEST_P(PwmTiming, EdgesAreExactInTicks) {
    const Pwm& p = GetParam();
    run(p.command);
    // Six edges that begin with a rise are three rises and three falls, which give the two full
    // periods asserted below.
    wait_edges(p.pin, 6);
    std::vector<uint32_t> h = highs(p.pin);
    std::vector<uint32_t> t = periods(p.pin);
    ASSERT_GE(t.size(), 2u);
    // The expected list is made as long as the measured one, so each recorded span must be exact
    // however many the host had time to play.
    EXPECT_EQ(h, std::vector<uint32_t>(h.size(), p.high));
    EXPECT_EQ(t, std::vector<uint32_t>(t.size(), p.period));
    // 1 - pin is the index of the other pin, which the command must leave quiet.
    EXPECT_TRUE(edges(1 - p.pin).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PwmTiming, ::testing::ValuesIn(pwms),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Stimulus, HeadlessStartsWithBothPinsIdle) {
    EXPECT_EQ(pins::status(), "C1 idle C0 idle");
    sleep_ms(20);
    EXPECT_TRUE(edges(0).empty());
    EXPECT_TRUE(edges(1).empty());
}

TEST_F(Stimulus, ConstantDutyCyclesHaveNoEdges) {
    run("pwm C0 0 1");
    run("pwm C1 100 1");
    // Full duty rises once and has no fall at the period boundaries. After that rise, ten more 1
    // ms periods must add nothing, and zero duty must leave C0 without an edge.
    wait_edges(1, 1);
    sleep_ms(10);
    EXPECT_TRUE(edges(0).empty());
    ASSERT_EQ(edges(1).size(), 1u);
    EXPECT_TRUE(edges(1)[0].high);
}

TEST_F(Stimulus, DutyChangeTakesEffectAtTheNextPeriod) {
    run("pwm C1 25 1");
    // Five periods of 1 ms leave room for the three old ones required at the end.
    sleep_ms(5);
    // The counter is read on both sides of the command because the exact moment it takes effect is
    // unknown. A period that starts between the two readings may have either duty and is not
    // judged.
    uint32_t before = pins::counter_at(pins::now_ticks());
    run("pwm C1 75 1");
    uint32_t after = pins::counter_at(pins::now_ticks());
    // Ten edges beyond those already recorded are five periods, enough for three that start after
    // the change.
    std::vector<Edge> e = wait_edges(1, edges(1).size() + 10);
    size_t old_periods = 0;
    size_t new_periods = 0;
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        if (!e[i].high) {
            continue;
        }
        // The edge after a rise is taken as its fall, which relies on the levels alternating. The
        // signed differences below order readings across a wrap: 0xFFFFFFF0 minus 0x10 is -32 as a
        // signed number, so it counts as earlier.
        uint32_t high = e[i + 1].reading - e[i].reading;
        // A period that started before the change keeps the old duty, one after it has the new.
        if (static_cast<int32_t>(e[i].reading - before) < 0) {
            EXPECT_EQ(high, 16000u);
            ++old_periods;
        } else if (static_cast<int32_t>(e[i].reading - after) > 0) {
            EXPECT_EQ(high, 48000u);
            ++new_periods;
        }
    }
    EXPECT_GE(old_periods, 3u);
    EXPECT_GE(new_periods, 3u);
    EXPECT_EQ(pins::duty(&gpio_ext_pc1), 75.0);
}

TEST_F(Stimulus, LatencyDelaysEveryReadingAlike) {
    shut_down();
    // With the counter starting at 0, its readings equal the clock's ticks and can be compared
    // with now_ticks directly.
    boot({"--irq-latency-us", "10", "--cycle-start", "0"});
    uint64_t before = pins::now_ticks();
    run("pwm C1 50 1");
    uint64_t after = pins::now_ticks();
    std::vector<Edge> e = wait_edges(1, 6);
    ASSERT_FALSE(e.empty());
    // The lower bound is the command's earliest tick plus the latency. The upper bound rounds the
    // later clock reading up to a multiple of 8 before adding the latency: 1001 becomes 1008,
    // which gives 1648.
    EXPECT_GE(e[0].reading, before + 640); // 10 us at 64 MHz
    // The first period starts on the 125 ns grid (8 ticks) at or after the command.
    EXPECT_LE(e[0].reading, (after + 7) / 8 * 8 + 640);
    // Rise and fall are delayed by the same amount, so the latency cancels out and the high time
    // stays at half of 64000.
    std::vector<uint32_t> h = highs(1);
    EXPECT_EQ(h, std::vector<uint32_t>(h.size(), 32000u));
}

TEST_F(Stimulus, JitterStaysInItsBoundAndRepeatsFromRunToRun) {
    std::vector<uint32_t> runs[2];
    // Each run gets a fresh boot with the same options, so equal results show that the jitter
    // repeats and does not depend on the host's timing.
    for (std::vector<uint32_t>& highs_of_run : runs) {
        shut_down();
        boot({"--irq-jitter-us", "5"});
        run("pwm C1 50 1");
        // Eighteen edges hold nine high times. Both runs are cut to the first eight, because the
        // number recorded can differ from run to run.
        wait_edges(1, 18);
        highs_of_run = highs(1);
        ASSERT_GE(highs_of_run.size(), 8u);
        highs_of_run.resize(8);
    }
    EXPECT_EQ(runs[0], runs[1]);
    bool varied = false;
    for (uint32_t high : runs[0]) {
        // Five microseconds are 320 ticks. A high time is the difference between two edges, so it
        // may be shorter or longer by that much, from 31680 to 32320.
        EXPECT_GE(high, 32000u - 320u);
        EXPECT_LE(high, 32000u + 320u);
        varied = varied || high != runs[0][0];
    }
    // Without this check a signal with no jitter at all would pass the bounds and the comparison.
    EXPECT_TRUE(varied);
}

struct Tilt {
    const char* name;
    const char* command;
    double c1;
    double c0;
};

// The duty follows the sine of the angle, 50 + 12.5 * sin: 30 degrees gives 50 + 6.25 = 56.25,
// where a straight line up to 90 degrees would give about 54.17. Opposite signs for X and Y make
// swapped pins show up.
const Tilt tilts[] = {
    {"Level", "tilt 0 0", 50.0, 50.0},
    {"ThirtyDegrees", "tilt 30 -30", 56.25, 43.75},
    {"Upright", "tilt 90 -90", 62.5, 37.5},
};

class TiltDuty : public Stimulus, public ::testing::WithParamInterface<Tilt> {};

TEST_P(TiltDuty, XOnC1AndYOnC0) {
    run(GetParam().command);
    // The sine is computed in floating point, so the duty is compared within a tiny tolerance.
    EXPECT_NEAR(pins::duty(&gpio_ext_pc1), GetParam().c1, 1e-9);
    EXPECT_NEAR(pins::duty(&gpio_ext_pc0), GetParam().c0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, TiltDuty, ::testing::ValuesIn(tilts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Stimulus, TiltEdgesAreThoseOfTheSameDutyAsPwm) {
    run("tilt 30 -30");
    wait_edges(1, 2);
    wait_edges(0, 2);
    ASSERT_FALSE(highs(1).empty());
    ASSERT_FALSE(highs(0).empty());
    // The tilt command names no period, and the expected ticks come from 10 ms, or 640000 ticks.
    EXPECT_EQ(highs(1)[0], 360000u); // 56.25 % of 640000
    EXPECT_EQ(highs(0)[0], 280000u); // 43.75 %
}

// Each key returns the command line that has the same effect, and the angles add up from press to
// press. Upper and lower case act alike, and a key without a meaning returns an empty string.
TEST_F(Stimulus, KeysTiltTwoDegreesAPressShownInTheStatus) {
    const sim::Module& module = gpio_module();
    EXPECT_EQ(module.key('d'), "tilt 2 0") << "the line --record writes";
    EXPECT_EQ(module.status(), "tilt X +2 Y +0 deg C1 50.44% C0 50.00%");
    EXPECT_EQ(module.key('W'), "tilt 2 2");
    EXPECT_EQ(module.key('s'), "tilt 2 0");
    EXPECT_EQ(module.key('s'), "tilt 2 -2");
    EXPECT_EQ(module.key('a'), "tilt 0 -2");
    EXPECT_EQ(module.status(), "tilt X +0 Y -2 deg C1 50.00% C0 49.56%");
    EXPECT_EQ(module.key('q'), "");
    // Fifty presses of two degrees would reach 100, so this checks that X stops at 90, where the
    // duty is 62.5 %.
    for (int i = 0; i < 50; ++i) {
        module.key('d');
    }
    EXPECT_EQ(module.status(), "tilt X +90 Y -2 deg C1 62.50% C0 49.56%");
    // Setting one pin directly ends the tilt display, while the other pin keeps the duty the tilt
    // gave it.
    run("pwm C0 20");
    EXPECT_EQ(module.status(), "C1 62.50% C0 20.00%");
}

TEST_F(Stimulus, IdleStopsTheSignalWithTheLevelLow) {
    // At full duty the rise is the only edge before idle, so the second recorded edge can only be
    // the fall that idle makes.
    run("pwm C1 100 1");
    sleep_ms(3);
    run("idle C1");
    // Checked without waiting: the fall must have reached the callback by the time the command
    // returns.
    ASSERT_EQ(edges(1).size(), 2u);
    EXPECT_FALSE(edges(1)[1].high);
    EXPECT_FALSE(pins::level(&gpio_ext_pc1));
    sleep_ms(5);
    EXPECT_EQ(edges(1).size(), 2u);
    EXPECT_EQ(pins::status(), "C1 idle C0 idle");
}

std::string write_file(const std::string& name, const std::string& text) {
    // Made on the first call and shared by later calls in this process.
    static const std::string folder = test_support::make_temp_dir("stimulus-test");
    std::string path = folder + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command opens it.
    std::ofstream(path) << text;
    return path;
}

// A folder of the test's own for the dumps it writes, gone at its end. ctest runs each test
// and the whole binary side by side, so a name shared between processes would be rewritten
// under a device still reading it.
struct TestFolder {
    std::string path = test_support::make_temp_dir("stimulus");
    // Has to be spelled out, because declaring the copy constructor suppresses the implicit
    // default one.
    TestFolder() = default;
    // A copy would delete the folder in its own destructor while the first object still used it.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    ~TestFolder() { std::filesystem::remove_all(path); }

    std::string write_file(const std::string& name, const std::string& text) const {
        std::string file = path + "/" + name;
        std::ofstream(file) << text;
        return file;
    }
};

// Commands that replace a signal at the very instant one of its edges is due (or was just
// played): the pin never changes twice at one tick, which would be a pulse of no width that
// the app times as a period.
TEST_F(Stimulus, NoTwoEdgesOfAPinAtOneInstant) {
    // One command and the pause before it. A wait of 0 runs the line straight after the previous
    // one.
    struct Step {
        double wait_ms; // before the line
        const char* line;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool high_at_end;
    };
    // With a period of 1 ms, a wait of 2 ms lands where a rise is due, and 2.25 ms falls inside
    // the high half, which lasts until 2.5 ms.
    const Case cases[] = {
        {"idle as a rise falls due", {{0, "pwm C1 50 1"}, {2, "idle C1"}}, false},
        {"idle before the first rise is played", {{0, "pwm C1 50 1"}, {0, "idle C1"}}, false},
        {"pwm right after idle, mid-period",
         {{0, "pwm C1 50 1"}, {2.25, "idle C1"}, {0, "pwm C1 50 1"}},
         true},
        {"idle then pwm as a rise falls due",
         {{0, "pwm C1 50 1"}, {2, "idle C1"}, {0, "pwm C1 50 1"}},
         true},
        {"a dump replayed as a rise falls due", {{0, "pwm C1 50 1"}, {2, "vcd LOW"}}, false},
    };
    // Sets both signals low at time 0 and has no later change, so the replay itself asks for a low
    // level just as the PWM's rise is due.
    std::string low = write_file("stimulus_low.vcd", "$timescale 1us $end\n"
                                                     "$var wire 1 ! C1 $end\n"
                                                     "$var wire 1 \" C0 $end\n"
                                                     "$enddefinitions $end\n#0\n0!\n0\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shut_down();
        boot({});
        for (const Step& step : c.steps) {
            if (step.wait_ms > 0) {
                control::pass_ms(step.wait_ms);
            }
            std::string line = step.line;
            // The table cannot hold the real path, which is known only at run time, so this marker
            // is replaced here.
            if (line == "vcd LOW") {
                line = "vcd " + low;
            }
            run(line);
        }
        // One more period, so that an edge still due after the last command is recorded too.
        sleep_ms(1);
        std::vector<Edge> e = edges(1);
        // Compares neighbours only: two edges must differ in both reading and level. A case that
        // recorded no edge or just one passes this loop.
        for (size_t i = 1; i < e.size(); ++i) {
            EXPECT_NE(e[i].reading, e[i - 1].reading) << "edges " << i - 1 << " and " << i;
            EXPECT_NE(e[i].high, e[i - 1].high) << "edges " << i - 1 << " and " << i;
        }
        if (c.high_at_end) {
            // A running PWM may be at either level at this point, so the duty is checked instead
            // of the level.
            EXPECT_EQ(pins::duty(&gpio_ext_pc1), 50.0);
        } else {
            EXPECT_FALSE(pins::level(&gpio_ext_pc1));
        }
    }
}

TEST_F(Stimulus, VcdReplaysTheDumpTickForTick) {
    // The changes start 100 ms in, so that the replay is still playing when its status is
    // read right after the command, however busy the machine is.
    TestFolder folder;
    std::string path = folder.write_file("stimulus_replay.vcd", "$timescale 1us $end\n"
                                                                "$var wire 1 a sig_x $end\n"
                                                                "$var wire 1 b C0 $end\n"
                                                                "$enddefinitions $end\n"
                                                                "#0\n0a\n0b\n#100100\n1a\n"
                                                                "#100350\n0a\n1b\n#100500\n1a\n0b\n"
                                                                "#100501\n0a\n");
    // Only C1 needs a mapping, because the dump already has a signal called C0.
    run("vcd " + path + " C1=sig_x");
    EXPECT_EQ(pins::status(), "C1 vcd C0 vcd");
    wait_edges(0, 2);
    std::vector<Edge> x = wait_edges(1, 4);
    ASSERT_EQ(x.size(), 4u);
    // Times are compared as differences from the first rise, since the replay's start on the
    // counter is not known in advance. From #100100 to #100350 is 250 us, and 250 * 64 = 16000.
    EXPECT_EQ(x[1].reading - x[0].reading, 16000u); // 250 us
    EXPECT_EQ(x[2].reading - x[0].reading, 25600u); // 400 us
    EXPECT_EQ(x[3].reading - x[2].reading, 64u);    // 1 us
    std::vector<Edge> y = edges(0);
    ASSERT_EQ(y.size(), 2u);
    // Changes at the same dump time must give the same reading on both pins: C0 rises at #100350
    // just as C1 falls, and falls at #100500 as C1 rises.
    EXPECT_EQ(y[0].reading, x[1].reading);
    EXPECT_EQ(y[1].reading, x[2].reading);
    EXPECT_EQ(pins::status(), "C1 vcd done C0 vcd done");
}

TEST_F(Stimulus, SignalOptionsApplyAtBootInOrder) {
    TestFolder folder;
    // C1 is high from the start and falls only after a second, so its replay is still under way
    // when the status is read. The dump has no value for C0, which therefore counts as done at
    // once.
    std::string path =
        folder.write_file("stimulus_option.vcd", "$timescale 1ms $end\n"
                                                 "$var wire 1 ! C1 $end\n"
                                                 "$var wire 1 \" C0 $end\n"
                                                 "$enddefinitions $end\n#0\n1!\n#1000\n0!\n");
    struct Case {
        std::vector<std::string> options;
        std::string status;
    };
    // The last row shows that options build on each other: the tilt sets both pins, then --pwm
    // replaces C0 alone, and the status changes from the tilt form to plain duties.
    const Case cases[] = {
        {{"--pwm", "C1=47.5,C0=53"}, "C1 47.50% C0 53.00%"},
        {{"--tilt", "30,-30"}, "tilt X +30 Y -30 deg C1 56.25% C0 43.75%"},
        {{"--vcd", path}, "C1 vcd C0 vcd done"},
        {{"--tilt", "0,0", "--pwm", "C0=10"}, "C1 50.00% C0 10.00%"},
    };
    for (const Case& c : cases) {
        shut_down();
        boot(c.options);
        EXPECT_EQ(pins::status(), c.status);
    }
}

// Needs no fixture: each boot here must be refused with its message, so there is no device to end.
TEST(StimulusErrors, OptionsNameTheProblem) {
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    // The trailing comma in the third row leaves an empty last item, which the message quotes as
    // ''. The value 0x1FFFFFFFF needs 33 bits, one more than the counter has.
    const Case cases[] = {
        {{"--pwm", "C2=5"}, "--pwm: expected C1=<duty>,C0=<duty>, not 'C2=5'"},
        {{"--pwm", "C1=150"}, "--pwm: expected a duty cycle in % from 0 to 100, not '150'"},
        {{"--pwm", "C1=47,"}, "--pwm: expected C1=<duty>,C0=<duty>, not ''"},
        {{"--tilt", "10"}, "--tilt: expected X,Y in degrees, not '10'"},
        {{"--tilt", "1000,0"}, "--tilt: expected a tilt in degrees from -90 to 90, not '1000'"},
        {{"--vcd", "/nonexistent.vcd"}, "--vcd: /nonexistent.vcd: no such file"},
        {{"--cycle-start", "0x1FFFFFFFF"},
         "--cycle-start: expected a counter value from 0 to 0xFFFFFFFF, not '0x1FFFFFFFF'"},
        {{"--irq-latency-us", "-1"},
         "--irq-latency-us: expected microseconds from 0 to 1000000, not '-1'"},
        {{"--irq-jitter-us", "lots"},
         "--irq-jitter-us: expected microseconds from 0 to 1000000, not 'lots'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control::boot(c.options), c.error);
    }
}

TEST_F(Stimulus, CommandsNameTheProblem) {
    TestFolder folder;
    std::string backwards = folder.write_file("stimulus_backwards.vcd", "$timescale 1us $end\n"
                                                                        "$var wire 1 ! C1 $end\n"
                                                                        "$var wire 1 \" C0 $end\n"
                                                                        "$enddefinitions $end\n"
                                                                        "#5\n#4\n");
    struct Case {
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"pwm C1", "usage: pwm <C0|C1> <duty %> [period ms]"},
        {"pwm C3 50", "unknown pin 'C3' (pins: C0, C1)"},
        {"pwm C1 101", "expected a duty cycle in % from 0 to 100, not '101'"},
        {"pwm C1 50 0", "expected a period in ms from 0.1 to 60000, not '0'"},
        {"tilt 5", "usage: tilt <x degrees> <y degrees>"},
        {"tilt x 5", "expected a tilt in degrees from -90 to 90, not 'x'"},
        {"tilt 150 0", "expected a tilt in degrees from -90 to 90, not '150'"},
        {"idle", "usage: idle <C0|C1>"},
        {"idle C9", "unknown pin 'C9' (pins: C0, C1)"},
        {"vcd", "usage: vcd <file> [C1=<signal> C0=<signal>]"},
        {"vcd f.vcd C2=a", "expected C1=<signal> or C0=<signal>, not 'C2=a'"},
        {"vcd " + backwards, backwards + ":6: time #4 goes back from #5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control::run_line(c.line), c.error) << c.line;
    }
    // A refused command must leave no trace, even where part of it was valid, such as the known
    // pin in a line with a bad duty.
    EXPECT_EQ(pins::status(), "C1 idle C0 idle");
}

} // namespace
