// Tests of the terminal renderings: their shape, and that the colour form decodes back to the
// very pixels it was made from.
#include "sim/render/terminal.h"

#include "sim/render/colours.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

Bitmap sample() {
    Bitmap b;
    draw_text(b, 0, 1, 8, "Vellano C1:X", true);
    draw_circle(b, 64, 32, 2, true);
    draw_box(b, 100, 50, 20, 13, true);
    b.set(127, 63, true);
    return b;
}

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

// Follows the colour changes through a row and returns one (upper, lower) pair per character.
struct Cell {
    bool upper;
    bool lower;
};
std::vector<Cell> decode_row(const std::string& row) {
    std::vector<Cell> cells;
    std::string fg;
    std::string bg;
    auto is_ink = [](const std::string& colour) {
        return colour == std::to_string(screen_ink.r) + ";" + std::to_string(screen_ink.g) + ";" +
                             std::to_string(screen_ink.b);
    };
    size_t i = 0;
    while (i < row.size()) {
        if (row.compare(i, 2, "\x1b[") == 0) {
            size_t end = row.find('m', i);
            std::string code = row.substr(i + 2, end - i - 2);
            if (code.rfind("38;2;", 0) == 0) {
                fg = code.substr(5);
            } else if (code.rfind("48;2;", 0) == 0) {
                bg = code.substr(5);
            } else {
                EXPECT_EQ(code, "0");
            }
            i = end + 1;
            continue;
        }
        EXPECT_EQ(row.compare(i, 3, "\xe2\x96\x80"), 0) << "unexpected byte at " << i;
        EXPECT_FALSE(fg.empty() || bg.empty()) << "character before its colours";
        cells.push_back({is_ink(fg), is_ink(bg)});
        i += 3;
    }
    return cells;
}

TEST(RenderHalfblocks, DecodesBackToTheScreen) {
    Bitmap b = sample();
    std::vector<std::string> rows = split(render_halfblocks(b), "\r\n");
    ASSERT_EQ(rows.size(), 32u);
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string reset = "\x1b[0m";
        ASSERT_GE(rows[r].size(), reset.size());
        EXPECT_EQ(rows[r].substr(rows[r].size() - reset.size()), reset) << "row " << r;
        std::vector<Cell> cells = decode_row(rows[r]);
        ASSERT_EQ(cells.size(), 128u) << "row " << r;
        for (int x = 0; x < 128; ++x) {
            int y = int(r) * 2;
            EXPECT_EQ(cells[size_t(x)].upper, b.get(x, y)) << x << "," << y;
            EXPECT_EQ(cells[size_t(x)].lower, b.get(x, y + 1)) << x << "," << y + 1;
        }
    }
}

TEST(RenderHalfblocks, StartsEachRowWithBothColoursInTheScreensPalette) {
    Bitmap b;
    b.set(0, 0, true);
    std::string out = render_halfblocks(b);
    EXPECT_EQ(out.rfind("\x1b[38;2;0;0;0m\x1b[48;2;255;130;0m\xe2\x96\x80", 0), 0u);
    size_t second = out.find("\r\n") + 2;
    const std::string amber_row = "\x1b[38;2;255;130;0m\x1b[48;2;255;130;0m\xe2\x96\x80";
    EXPECT_EQ(out.compare(second, amber_row.size(), amber_row), 0);
}

} // namespace
} // namespace sim
