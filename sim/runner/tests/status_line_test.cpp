// The interactive status line's fitting: fields dropped whole rather than wrapped, widths
// counted in columns (escape sequences none, a UTF-8 character one).
#include <gtest/gtest.h>

#include "sim/runner/status_line.h"

namespace {

using sim::cut_to_width;
using sim::fit_fields;
using sim::visible_width;

const std::string SWATCH = "LED green \x1b[38;2;0;255;0m\u2588\u2588\x1b[0m"; // 12 columns

TEST(StatusLine, WidthCountsColumnsNotBytes) {
    EXPECT_EQ(visible_width("app: running"), 12u);
    EXPECT_EQ(visible_width(SWATCH), 12u);
    EXPECT_EQ(visible_width("\x1b[2m\x1b[0m"), 0u);
}

TEST(StatusLine, FieldsThatDoNotFitAreLeftOutWhole) {
    struct Case {
        size_t width;
        const char* want;
    };
    // "corvash: running" 16, "UART0 /dev/pts/3 115200 app" 27, "LED off" 7.
    const Case cases[] = {
        {100, "corvash: running | UART0 /dev/pts/3 115200 app | LED off"},
        {56, "corvash: running | UART0 /dev/pts/3 115200 app | LED off"},
        {55, "corvash: running | UART0 /dev/pts/3 115200 app"},
        {40, "corvash: running | LED off"}, // the UART field does not fit, the LED's still does
        {16, "corvash: running"},
        {10, "corvash..."},
    };
    for (const Case& c : cases) {
        std::string line =
            fit_fields({"corvash: running", "", "UART0 /dev/pts/3 115200 app", "LED off"}, c.width);
        EXPECT_EQ(line, c.want) << c.width;
        EXPECT_LE(visible_width(line), c.width);
    }
}

TEST(StatusLine, CuttingKeepsEscapesWholeAndResetsTheColour) {
    std::string cut = cut_to_width(SWATCH, 11);
    EXPECT_EQ(visible_width(cut), 11u);
    EXPECT_EQ(cut, "LED green \x1b[38;2;0;255;0m\u2588\x1b[0m");
    EXPECT_EQ(cut_to_width("plain", 3), "pla");
    EXPECT_EQ(fit_fields({"a", SWATCH}, 20), "a | " + SWATCH);
}

TEST(StatusLine, RepeatedLogLinesShowOnceWithTheirCount) {
    EXPECT_EQ(sim::collapse_repeats({"10 [T][app] Got event", "12 [T][app] Got event",
                                     "15 [T][app] Got event", "16 [I][app] Back",
                                     "20 [T][app] Got event"}),
              (std::vector<std::string>{"15 [T][app] Got event (x3)", "16 [I][app] Back",
                                        "20 [T][app] Got event"}));
    EXPECT_EQ(sim::collapse_repeats({}), std::vector<std::string>{});
    // The app started again at 14 and at 30: a line each run logs is counted per run.
    EXPECT_EQ(sim::collapse_repeats({"10 [D][app] start", "12 [D][app] start", "14 [D][app] start",
                                     "29 [D][app] start", "30 [D][app] start"},
                                    {14, 30}),
              (std::vector<std::string>{"12 [D][app] start (x2)", "29 [D][app] start (x2)",
                                        "30 [D][app] start"}));
}

} // namespace
