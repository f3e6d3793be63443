// The edge handler's duty computation from sequences of edges as the pins deliver them: each
// step sets the pin's level and raises its interrupt with a chosen counter reading, so missed
// edges, counter wraps and holds can be laid out exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/gpio/control.h"
#include "vellano/accel.h"

namespace {

namespace pins = sim::gpio::control;

// High and Low reach pulse_callback as interrupts; Hold and Release only write the channel's hold
// flag between two edges.
enum class Step { High, Low, Hold, Release };

struct Action {
    Step step;
    // Counter value handed to the handler with the edge; Hold and Release leave it at 0 and it
    // goes unread.
    uint32_t reading = 0;
};

Action high(uint32_t reading) {
    return {Step::High, reading};
}
Action low(uint32_t reading) {
    return {Step::Low, reading};
}
const Action hold{Step::Hold};
const Action release{Step::Release};

// For example, high(TURN - 299), low(TURN - 99), high(500) is 200 ticks high, and the unsigned
// subtraction across the wrap gives a period of 800, so 25 percent.
constexpr uint32_t TURN = 0xFFFFFFFFu; // 2^32 - 1: TURN - n + 1 is 2^32 - n

struct Case {
    const char* name;
    std::vector<Action> actions;
    // Duty left in the channel after the last action, which stays at the initial 0 if no period
    // was stored.
    float expected;
};

// The latest fall before a rise counts: with high 100, low 150, low 250, high 300 the handler
// computes 150 * 100 / 200 = 75.
const Case cases[] = {
    {"NoEdgesLeavesZero", {}, 0.0f},
    {"FirstHighOnlyRecordsTheRise", {high(100)}, 0.0f},
    {"OnePeriodGivesItsDuty", {high(100), low(150), high(200)}, 50.0f},
    {"LowsBeforeTheFirstHighGiveNoValue", {low(50), low(80), high(100)}, 0.0f},
    {"FirstValueAtTheSecondHighAfterALow", {low(50), high(100), low(150), high(200)}, 50.0f},
    {"TwoHighsWithoutALowGiveNoValue", {high(100), high(200)}, 0.0f},
    {"RiseAtCounterZeroStartsNoTimedPeriod", {high(0), low(30), high(100)}, 0.0f},
    {"PeriodAfterARiseAtZeroIsTimed", {high(0), low(30), high(100), low(150), high(200)}, 50.0f},
    {"WrapBetweenRiseAndFallDropsThePeriod", {high(TURN - 99), low(50), high(150)}, 0.0f},
    {"WrapBetweenFallAndRiseIsTimedModulo", {high(TURN - 299), low(TURN - 99), high(500)}, 25.0f},
    {"MissedFallKeepsThePreviousValue", {high(100), low(125), high(200), high(300)}, 25.0f},
    {"MissedFallMovesTheRise",
     {high(100), low(125), high(200), high(300), low(350), high(400)},
     50.0f},
    {"MissedRiseSpansTwoPeriods", {high(100), low(150), low(250), high(300)}, 75.0f},
    {"HoldAtTheEndingRiseLosesThatPeriod", {high(100), low(125), hold, high(200)}, 0.0f},
    {"HoldKeepsTheEarlierValue",
     {high(100), low(125), high(200), low(250), hold, high(300)},
     25.0f},
    {"PeriodAfterAHoldIsTimedFromTheHeldRise",
     {high(100), low(125), hold, high(200), release, low(250), high(300)},
     50.0f},
    {"LongStopGivesOneValueAboveHundred", {high(1000), low(2000), high(1500)}, 200.0f},
    {"ZeroPeriodGivesInfinity", {high(100), low(150), high(100)}, INFINITY},
};

class PulseChannelEdges : public ::testing::TestWithParam<Case> {};

TEST_P(PulseChannelEdges, DutyAfterTheSequence) {
    const GpioPin* pin = &gpio_ext_pc1;
    // The pin is given this local's address, so the callback has to be removed before the channel
    // goes out of scope.
    PulseChannel channel{pin, 0, 0, 0.0f, false};
    furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(pin, pulse_callback, &channel);
    for (const Action& action : GetParam().actions) {
        switch (action.step) {
        case Step::High:
        case Step::Low:
            // The level goes first because the handler reads the pin to tell a rise from a fall.
            pins::set_level(pin, action.step == Step::High);
            ASSERT_TRUE(pins::interrupt(pin, action.reading));
            break;
        case Step::Hold:
        case Step::Release:
            // The handler checks hold only at a rise that ends a timed period, so a hold set after
            // the fall still discards that period.
            channel.hold = action.step == Step::Hold;
            break;
        }
    }
    furi_hal_gpio_remove_int_callback(pin);
    // Exact comparison also covers the infinity case, where a difference-based tolerance would
    // yield NaN.
    EXPECT_EQ(channel.duty_percent, GetParam().expected);
}

// Row names become part of the test names, so each must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, PulseChannelEdges, ::testing::ValuesIn(cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The tick fields go on moving while the channel is held; only the value is left alone.
TEST(PulseChannel, TicksMoveDuringAHold) {
    const GpioPin* pin = &gpio_ext_pc0;
    // Held from the start, so the full period below, worth 50 percent, must leave the duty at 0.
    PulseChannel channel{pin, 0, 0, 0.0f, true};
    furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(pin, pulse_callback, &channel);
    ASSERT_TRUE(pins::edge(pin, true, 100));
    ASSERT_TRUE(pins::edge(pin, false, 150));
    ASSERT_TRUE(pins::edge(pin, true, 200));
    furi_hal_gpio_remove_int_callback(pin);
    // The held rise is still recorded, so the first period after a release is measured from it and
    // not from an older edge.
    EXPECT_EQ(channel.rise_ticks, 200u);
    EXPECT_EQ(channel.fall_ticks, 150u);
    EXPECT_EQ(channel.duty_percent, 0.0f);
}

} // namespace
