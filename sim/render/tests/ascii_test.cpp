// Tests of the plain character picture: its shape, and that it is the very pixels it was made
// from.
#include "sim/render/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

// The text, ring and box mix set and clear pixels, and (127, 63) sets the very last one, so a
// picture cut short by a row or a column fails the comparison.
Bitmap sample() {
    Bitmap b;
    draw_text(b, 0, 1, 8, "Vellano C1:X", true);
    draw_circle(b, 64, 32, 2, true);
    draw_box(b, 100, 50, 20, 13, true);
    b.set(127, 63, true);
    return b;
}

// Collects the text before each line end and drops the line end itself. With "\n", the text "a\nb"
// yields only "a" and leaves start at 2 of 3, so the check after the loop reports the unfinished
// line.
std::vector<std::string> split(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = text.find(end); at != std::string::npos; at = text.find(end, start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

TEST(RenderAscii, IsSixtyFourLinesOfTheScreensPixels) {
    Bitmap b = sample();
    std::vector<std::string> lines = split(render_ascii(b), "\n");
    ASSERT_EQ(lines.size(), 64u);
    for (int y = 0; y < 64; ++y) {
        ASSERT_EQ(lines[size_t(y)].size(), 128u);
        for (int x = 0; x < 128; ++x) {
            EXPECT_EQ(lines[size_t(y)][size_t(x)], b.get(x, y) ? '#' : '.') << x << "," << y;
        }
    }
}

} // namespace
} // namespace sim
