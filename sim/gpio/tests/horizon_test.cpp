// Device time at its far end: tick conversions that saturate instead of wrapping, and a
// stimulus whose next change lies beyond any run, which must wait without spinning and stop at
// once when the device shuts down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "sim/control.h"
#include "sim/gpio/control.h"
#include "sim/gpio/gpio_service.h"
#include "sim/gpio/stimulus.h"

namespace {

namespace control = sim::control;
namespace pins = sim::gpio::control;

TEST(Horizon, TicksToNanosecondsRoundsUpAndSaturates) {
    struct Case {
        uint64_t ticks;
        uint64_t ns;
    };
    // The last tick that still has a nanosecond time: 2^64 - 1 ns is tick 1180591620717411303.
    const Case cases[] = {
        {0, 0},
        {1, 16},
        {8, 125},
        {64000, 1000000},
        {590295810358705652ull, 9223372036854775813ull}, // past 2^63 ns, no sign trouble
        {1180591620717411303ull, 18446744073709551610ull},
        {1180591620717411304ull, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::gpio::ticks_to_ns(c.ticks), c.ns) << c.ticks;
    }
}

double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Changes whose host time is past 2^63 ns or past the end of the 64-bit clock: the thread plays
// the near one, then waits (not spins) for the far ones, and shutting down does not hang.
TEST(Horizon, FarChangesAreWaitedForWithoutSpinning) {
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    sim::gpio::PinTraces traces;
    traces[1] = {{64, true}, {UINT64_MAX - 10, false}};
    traces[0] = {{64, true}, {595200000000000000ull, false}}; // #9300000000 at 1 s
    sim::gpio::stimulus_replay(traces);
    for (int i = 0; i < 400 && !(pins::level(&gpio_ext_pc1) && pins::level(&gpio_ext_pc0)); ++i) {
        control::pass_ms(5);
    }
    ASSERT_TRUE(pins::level(&gpio_ext_pc1));
    ASSERT_TRUE(pins::level(&gpio_ext_pc0));
    EXPECT_EQ(pins::status(), "C1 vcd C0 vcd");
    double before = cpu_seconds();
    control::pass_ms(500);
    // A spinning thread would use the whole half second; a waiting one next to nothing.
    EXPECT_LT(cpu_seconds() - before, 0.25);
    EXPECT_EQ(control::finish(), std::vector<std::string>{});
}

} // namespace
