// The tilt screen drawn into a canvas of the simulated GUI: the calls in their order, the line
// of numbers, the dot's placement table and the hold flags after each draw.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/gui/canvas.h"
#include "vellano/accel.h"

namespace {

// Calls render_callback directly on the test's own thread, so no pins, queue or view port are
// involved and each duty value stays as set.
class TiltScreen : public ::testing::Test {
  protected:
    void TearDown() override { furi_string_free(model_.text); }

    // Returns a copy of the recorded calls, so a result stays usable after a later draw.
    std::vector<std::string> draw(float x, float y) {
        x_.duty_percent = x;
        y_.duty_percent = y;
        sim::canvas_begin(canvas_);
        render_callback(&canvas_, &app_);
        return canvas_.calls;
    }

    // Relies on the dot being the last thing render_callback draws.
    std::string circle(float x, float y) { return draw(x, y).back(); }

    // Declared before model_ and app_, which store the addresses of the members above them.
    PulseChannel x_{&gpio_ext_pc1, 0, 0, 0.0f, false};
    PulseChannel y_{&gpio_ext_pc0, 0, 0, 0.0f, false};
    AccelModel model_{furi_string_alloc(), &x_, &y_};
    AccelApp app_{nullptr, &model_, false};
    Canvas canvas_;
};

TEST_F(TiltScreen, BeforeAnyMeasurementShowsZerosAndTheTopRightCorner) {
    std::vector<std::string> expected = {
        "set_font 0",
        "draw_str_aligned 1 1 0 2 \"Vellano  C1:X C0:Y\"",
        "draw_str_aligned 30 55 0 2 \"0.000  0.000\"",
        "draw_circle 127 0 2",
    };
    EXPECT_EQ(draw(0.0f, 0.0f), expected);
}

// 49.875 is exact in binary, so the third decimal does not depend on rounding.
TEST_F(TiltScreen, NumbersHaveThreeDecimalsXFirst) {
    std::vector<std::string> calls = draw(50.0f, 49.875f);
    EXPECT_EQ(calls[2], "draw_str_aligned 30 55 0 2 \"50.000  49.875\"");
    EXPECT_STREQ(furi_string_get_cstr(model_.text), "50.000  49.875");
}

struct Placement {
    const char* name;
    float duty;
    int column; // with X at duty
    int row;    // with Y at duty
};

// The axes run opposite ways: at 47, X gives (3/12 + 0.5) * 128 = 96 and Y gives (-3/12 + 0.5) *
// 64 = 16. At 45 the fractions of 117.33 and 5.33 are cut off. At 44 the column comes to 128 and
// is limited to 127; at 56 the row comes to 64 and is limited to 63.
const Placement placements[] = {
    {"NoValueYet", 0.0f, 127, 0},  {"Thirty", 30.0f, 127, 0},     {"FortyFour", 44.0f, 127, 0},
    {"FortyFive", 45.0f, 117, 5},  {"FortySeven", 47.0f, 96, 16}, {"Fifty", 50.0f, 64, 32},
    {"FiftyThree", 53.0f, 32, 48}, {"FiftyFive", 55.0f, 10, 58},  {"FiftySix", 56.0f, 0, 63},
    {"Seventy", 70.0f, 0, 63},     {"Hundred", 100.0f, 0, 63},    {"Infinite", INFINITY, 0, 63},
};

class DotPlacement : public TiltScreen, public ::testing::WithParamInterface<Placement> {};

// The other axis stays at 50, which pins it to the centre, column 64 or row 32.
TEST_P(DotPlacement, ColumnFollowsXAndRowFollowsY) {
    const Placement& p = GetParam();
    EXPECT_EQ(circle(p.duty, 50.0f), "draw_circle " + std::to_string(p.column) + " 32 2");
    EXPECT_EQ(circle(50.0f, p.duty), "draw_circle 64 " + std::to_string(p.row) + " 2");
}

// gtest accepts only letters, digits and underscores in these names, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Table, DotPlacement, ::testing::ValuesIn(placements),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TiltScreen, NotANumberPutsTheDotAtZero) {
    EXPECT_EQ(circle(NAN, NAN), "draw_circle 0 0 2");
}

// Both flags start out true, so the check passes only if the draw itself clears them.
TEST_F(TiltScreen, HoldsAreClearAfterEveryDraw) {
    for (float duty : {0.0f, 47.0f, 53.0f, INFINITY}) {
        x_.hold = true;
        y_.hold = true;
        draw(duty, duty);
        EXPECT_FALSE(x_.hold);
        EXPECT_FALSE(y_.hold);
    }
}

} // namespace
