// Tests of the screen's pixel operations: font metrics and glyphs, where text sits on its
// baseline, clipping of every shape at the screen's edges and far beyond, and circle outlines.
#include "sim/render/bitmap.h"

#include "sim/render/font_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace sim {
namespace {

// Rows of '#' and '.', for pictures that read like the screen.
std::string picture(const Bitmap& b, int x0, int y0, int w, int h) {
    std::string out;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            out += b.get(x, y) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

// Adds up the stored values instead of testing them, so the result is a pixel count only while px
// holds 0 or 1 for each pixel.
int count_set(const Bitmap& b) {
    int n = 0;
    for (uint8_t p : b.px) {
        n += p;
    }
    return n;
}

// Every set pixel lies in [x0, x1] x [y0, y1].
bool all_within(const Bitmap& b, int x0, int y0, int x1, int y1) {
    for (int y = 0; y < Bitmap::height; ++y) {
        for (int x = 0; x < Bitmap::width; ++x) {
            if (b.get(x, y) && (x < x0 || x > x1 || y < y0 || y > y1)) {
                return false;
            }
        }
    }
    return true;
}

// Lowest row holding a set pixel, or -1.
int lowest_row(const Bitmap& b) {
    // Searching from the bottom row upwards makes the first hit the answer, so the columns of the
    // rows above need no look.
    for (int y = Bitmap::height - 1; y >= 0; --y) {
        for (int x = 0; x < Bitmap::width; ++x) {
            if (b.get(x, y)) {
                return y;
            }
        }
    }
    return -1;
}

// Measures a single character. That can stand for the whole font because the advance is fixed; the
// TextWidth test holds the font to this with "hello" and with bytes that have no glyph.
int advance_of(uint8_t font) {
    return text_width(font, "x");
}

// Other code lays text out with these numbers; a regenerated font must keep them.
TEST(FontMetrics, AreTheDocumentedValues) {
    FontMetrics primary = font_metrics(0);
    EXPECT_EQ(primary.height, 9);
    EXPECT_EQ(primary.ascent, 7);
    EXPECT_EQ(primary.descent, 2);
    EXPECT_EQ(advance_of(0), 6);
    FontMetrics small = font_metrics(2);
    EXPECT_EQ(small.height, 8);
    EXPECT_EQ(small.ascent, 7);
    EXPECT_EQ(small.descent, 1);
    EXPECT_EQ(advance_of(2), 5);
}

// The bounds come from a layout of six lines of 21 characters with two columns to spare: an
// advance of 6 would just fit, as 21 * 6 + 2 = 128. With the documented advance of 5 and height of
// 8 the text takes 107 columns and 48 rows.
TEST(FontMetrics, SmallFontFitsTheSixLineTerminal) {
    FontMetrics m = font_metrics(2);
    EXPECT_LE(m.height, 11);
    EXPECT_LE(advance_of(2), 6);
    EXPECT_LE(text_width(2, std::string(21, 'W').c_str()) + 2, Bitmap::width);
    EXPECT_LE(6 * m.height, Bitmap::height);
    EXPECT_EQ(m.height, m.ascent + m.descent);
}

// A top at row 55 puts the baseline at 55 + 7 - 1 = 61, and the two descender rows end at 63, the
// last row of the screen. One more row of ascent or descent would cut the text off.
TEST(FontMetrics, PrimaryTextWithItsTopAtRow55StaysOnScreen) {
    FontMetrics m = font_metrics(0);
    EXPECT_LE(m.ascent + m.descent, 9);
    EXPECT_EQ(m.height, m.ascent + m.descent);
    Bitmap b;
    draw_text(b, 0, 0, 55 + m.ascent - 1, "gjpqy|_", true);
    EXPECT_EQ(lowest_row(b), 55 + m.ascent + m.descent - 1);
    EXPECT_LE(lowest_row(b), Bitmap::height - 1);
}

// The drawn pixels are compared as well as the metrics, since a fallback in the measuring
// functions alone would let text be laid out for one font and drawn in another.
TEST(FontMetrics, OtherFontNumbersFallBackToFontZero) {
    Bitmap zero;
    draw_text(zero, 0, 3, 20, "Fallback 123", true);
    for (uint8_t font : {uint8_t{1}, uint8_t{3}, uint8_t{255}}) {
        EXPECT_EQ(font_metrics(font).height, font_metrics(0).height) << int{font};
        EXPECT_EQ(text_width(font, "abc"), text_width(0, "abc")) << int{font};
        Bitmap other;
        draw_text(other, font, 3, 20, "Fallback 123", true);
        EXPECT_EQ(other.px, zero.px) << int{font};
    }
}

TEST(TextWidth, IsTheSumOfAdvances) {
    EXPECT_EQ(text_width(2, ""), 0);
    EXPECT_EQ(text_width(2, nullptr), 0);
    EXPECT_EQ(text_width(2, "hello"), 5 * advance_of(2));
    EXPECT_EQ(text_width(0, "\x01\xff"), 2 * advance_of(0)); // placeholders advance too
}

// 20000 characters of 6 columns come to 120000, beyond 16 bits. A wrapped sum would be 54464,
// which looks like a valid width; the maximum still tells a caller that the text does not fit.
TEST(TextWidth, SaturatesInsteadOfWrapping) {
    std::string huge(20000, 'm');
    EXPECT_EQ(text_width(0, huge.c_str()), UINT16_MAX);
}

// The glyph drawn on screen is the converted font data, placed so that the cell's top row is
// baseline - ascent + 1.
TEST(DrawText, GlyphsMatchTheFontData) {
    struct Case {
        uint8_t font;
        // A reference, so the loop reads the tables the drawing code is compared with, and no copy
        // of a face is made.
        const font_data::Face& face;
    };
    for (const Case& c : {Case{0, font_data::primary}, Case{2, font_data::small}}) {
        for (char ch : {'A', 'g', '@', '~'}) {
            Bitmap b;
            int left = 10;
            int baseline = 30;
            draw_text(b, c.font, left, baseline, std::string(1, ch).c_str(), true);
            int rows = c.face.ascent + c.face.descent;
            int top = baseline - c.face.ascent + 1;
            // Glyphs lie one after another with one byte per row, so a glyph starts at its
            // distance from first_glyph times the rows of a cell. The leftmost column is the top
            // bit: column 0 is bit 7 and column 4 is bit 3.
            const uint8_t* cell = c.face.rows + (ch - font_data::first_glyph) * rows;
            int ink = 0;
            for (int row = 0; row < rows; ++row) {
                for (int col = 0; col < c.face.advance; ++col) {
                    bool expected = ((cell[row] >> (7 - col)) & 1) != 0;
                    EXPECT_EQ(b.get(left + col, top + row), expected)
                        << "font " << int{c.font} << " '" << ch << "' at " << col << "," << row;
                    ink += expected ? 1 : 0;
                }
            }
            // A blank glyph would match a blank screen, so some ink is required first. The count
            // over the whole bitmap then shows that nothing was drawn outside the cell, which the
            // loops above do not look at.
            EXPECT_GT(ink, 0);
            EXPECT_EQ(count_set(b), ink) << "ink outside the cell";
        }
    }
}

// A picture written out by hand, independent of the font tables, so a mirrored or shifted glyph
// shows even if the tables and the drawing code agree. With an ascent of 7, baseline 6 puts the
// cell's top at row 0.
TEST(DrawText, SmallCapitalALooksLikeAnA) {
    Bitmap b;
    draw_text(b, 2, 0, 6, "A", true);
    EXPECT_EQ(picture(b, 0, 0, 5, 8), ".....\n"
                                      ".##..\n"
                                      "#..#.\n"
                                      "#..#.\n"
                                      "####.\n"
                                      "#..#.\n"
                                      "#..#.\n"
                                      ".....\n");
}

// The baseline is itself an ink row, not the line below the letters: capitals at 20 end on row 20,
// while the "g" reaches row 22 in font 0 and row 21 in font 2.
TEST(DrawText, BaselineIsTheLowestRowOfNonDescenders) {
    for (uint8_t font : {uint8_t{0}, uint8_t{2}}) {
        FontMetrics m = font_metrics(font);
        Bitmap capital;
        draw_text(capital, font, 5, 20, "AHX", true);
        EXPECT_EQ(lowest_row(capital), 20) << int{font};
        Bitmap descender;
        draw_text(descender, font, 5, 20, "g", true);
        EXPECT_EQ(lowest_row(descender), 20 + m.descent) << int{font};
    }
}

TEST(DrawText, ConsecutiveCharactersAdvanceByTheFontsAdvance) {
    for (uint8_t font : {uint8_t{0}, uint8_t{2}}) {
        Bitmap pair;
        draw_text(pair, font, 4, 20, "AB", true);
        Bitmap apart;
        draw_text(apart, font, 4, 20, "A", true);
        draw_text(apart, font, 4 + advance_of(font), 20, "B", true);
        EXPECT_EQ(pair.px, apart.px) << int{font};
    }
}

// On a fully set screen, clearing text must leave the exact inverse of the same text drawn on an
// empty one. If the glyph's background were painted too, the gaps inside the "A" would differ.
TEST(DrawText, ColourZeroClearsOnlyTheInk) {
    Bitmap b;
    draw_box(b, 0, 0, Bitmap::width, Bitmap::height, true);
    draw_text(b, 2, 0, 6, "A", false);
    Bitmap ink;
    draw_text(ink, 2, 0, 6, "A", true);
    for (size_t i = 0; i < b.px.size(); ++i) {
        EXPECT_EQ(b.px[i], ink.px[i] ? 0 : 1) << i;
    }
}

// Each byte counts as one character, including 0xc3, which would begin a longer character in
// UTF-8. A box is 4 columns by 6 rows with a one-pixel outline, hence 4 + 4 + 2 * 4 = 16 pixels.
TEST(DrawText, BytesWithoutGlyphDrawAPlaceholderBox) {
    Bitmap b;
    draw_text(b, 2, 0, 6, "\x7f\x01\xc3", true);
    EXPECT_EQ(picture(b, 0, 0, 15, 8), "...............\n"
                                       "####.####.####.\n"
                                       "#..#.#..#.#..#.\n"
                                       "#..#.#..#.#..#.\n"
                                       "#..#.#..#.#..#.\n"
                                       "#..#.#..#.#..#.\n"
                                       "####.####.####.\n"
                                       "...............\n");
    EXPECT_EQ(count_set(b), 3 * 16);
}

// A partly visible text shows exactly the visible part of the same text drawn further in.
TEST(DrawText, PartlyOffScreenShowsTheVisiblePart) {
    const char* text = "Edge gq|";
    for (uint8_t font : {uint8_t{0}, uint8_t{2}}) {
        // The reference must be wholly visible, or its own clipping would hide errors: in font 0
        // the eight characters cover columns 40 to 87 and rows 24 to 32.
        Bitmap inside;
        draw_text(inside, font, 40, 30, text, true);
        struct Shift {
            int dx;
            int dy;
        };
        // A shift of -43 starts the text at column -3, inside the first glyph, and one of 60 runs
        // it past column 127. With -28 the baseline is row 2, so the top rows are lost.
        for (Shift s : {Shift{-43, 0}, Shift{60, 0}, Shift{0, -28}, Shift{0, 30}, Shift{-41, 32}}) {
            Bitmap moved;
            draw_text(moved, font, 40 + s.dx, 30 + s.dy, text, true);
            for (int y = 0; y < Bitmap::height; ++y) {
                for (int x = 0; x < Bitmap::width; ++x) {
                    // The shifted coordinates can leave the screen, for example x = 127 with dx =
                    // -43 reads column 170, so the comparison relies on get answering false there.
                    // ASSERT stops at the first difference and spares thousands of messages.
                    ASSERT_EQ(moved.get(x, y), inside.get(x - s.dx, y - s.dy))
                        << "font " << int{font} << " shift " << s.dx << "," << s.dy << " at " << x
                        << "," << y;
                }
            }
        }
    }
}

// The count and the bounds work together: 12 set pixels within a rectangle of 4 x 3 leave no gap
// and no stray pixel. Clearing one of them then shows that colour false removes only what the box
// covers.
TEST(DrawBox, FillsExactlyItsRectangle) {
    Bitmap b;
    draw_box(b, 3, 2, 4, 3, true);
    EXPECT_EQ(count_set(b), 12);
    EXPECT_TRUE(all_within(b, 3, 2, 6, 4));
    draw_box(b, 4, 3, 1, 1, false);
    EXPECT_FALSE(b.get(4, 3));
    EXPECT_EQ(count_set(b), 11);
}

// Boxes cut at the edges, far outside, empty or of extreme size: only the visible part is set.
TEST(DrawBox, IsClippedToTheScreen) {
    // The INT_MAX rows guard the sum of position and size: INT_MAX + INT_MAX does not fit an int,
    // while INT_MIN + INT_MAX is -1 and ends left of the screen. In "from above left", -5 + 7 = 2,
    // so only columns 0 and 1 remain.
    struct Case {
        const char* name;
        int x, y, width, height;
        int x0, y0, x1, y1; // expected visible rectangle, inclusive; x0 > x1 when empty
    };
    const Case cases[] = {
        {"past the right edge", 120, 0, 20, 5, 120, 0, 127, 4},
        {"past the bottom edge", 0, 60, 3, 10, 0, 60, 2, 63},
        {"from above left", -5, -5, 7, 8, 0, 0, 1, 2},
        {"wholly right", 128, 0, 5, 5, 1, 0, 0, 0},
        {"wholly below", 0, 64, 5, 5, 1, 0, 0, 0},
        {"wholly left", -10, 0, 10, 5, 1, 0, 0, 0},
        {"zero width", 5, 5, 0, 5, 1, 0, 0, 0},
        {"negative size", 5, 5, -3, -3, 1, 0, 0, 0},
        {"huge from far left", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1, 0, 0, 0},
        {"huge over the screen", -10, -10, INT_MAX, INT_MAX, 0, 0, 127, 63},
        {"at the far end", INT_MAX, INT_MAX, INT_MAX, INT_MAX, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Bitmap b;
        draw_box(b, c.x, c.y, c.width, c.height, true);
        int expected = c.x0 > c.x1 ? 0 : (c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1);
        EXPECT_EQ(count_set(b), expected) << c.name;
        if (expected > 0) {
            EXPECT_TRUE(all_within(b, c.x0, c.y0, c.x1, c.y1)) << c.name;
        }
    }
}

TEST(DrawText, ExtremeCoordinatesDrawNothingAndDoNotOverflow) {
    struct Case {
        int x;
        int y;
    };
    std::string long_text(300, 'W');
    // At INT_MAX the step to the second character would overflow, and at INT_MAX - 2 a column
    // within the first one would. From -3000 the 300 characters span 1800 columns and end near
    // -1200, so a long run is skipped without reaching the screen.
    for (Case c : {Case{INT_MAX, 10}, Case{INT_MIN, 10}, Case{0, INT_MAX}, Case{0, INT_MIN},
                   Case{INT_MAX - 2, INT_MAX}, Case{-3000, 20}}) {
        Bitmap b;
        draw_text(b, 0, c.x, c.y, long_text.c_str(), true);
        EXPECT_EQ(count_set(b), 0) << c.x << "," << c.y;
    }
}

// The classic incremental midpoint circle, as a reference for the outline's shape.
std::vector<std::pair<int, int>> midpoint_points(int r) {
    // Walks one eighth of the circle from the top until x passes y and mirrors each step into the
    // other seven. The sign of d decides whether y drops. For r = 2, d starts at -1, so the steps
    // are (0, 2) and (1, 2). Points on the axes come out twice, giving 16 entries for 12 pixels,
    // which is harmless when they are only set in a bitmap.
    std::vector<std::pair<int, int>> points;
    int x = 0;
    int y = r;
    int d = 1 - r;
    while (x <= y) {
        for (int sx : {-1, 1}) {
            for (int sy : {-1, 1}) {
                points.emplace_back(sx * x, sy * y);
                points.emplace_back(sx * y, sy * x);
            }
        }
        if (d < 0) {
            d += 2 * x + 3;
        } else {
            d += 2 * (x - y) + 5;
            --y;
        }
        ++x;
    }
    return points;
}

TEST(DrawCircle, RadiusTwoIsASmallRing) {
    Bitmap b;
    draw_circle(b, 64, 32, 2, true);
    EXPECT_EQ(picture(b, 61, 29, 7, 7), ".......\n"
                                        "..###..\n"
                                        ".#...#.\n"
                                        ".#...#.\n"
                                        ".#...#.\n"
                                        "..###..\n"
                                        ".......\n");
    EXPECT_EQ(count_set(b), 12);
}

// The formula degenerates here: radius 0 is the centre alone, radius 1 is its four neighbours with
// the centre left clear, and a negative radius draws nothing.
TEST(DrawCircle, SmallestRadii) {
    Bitmap zero;
    draw_circle(zero, 10, 10, 0, true);
    EXPECT_EQ(picture(zero, 9, 9, 3, 3), "...\n.#.\n...\n");
    Bitmap one;
    draw_circle(one, 10, 10, 1, true);
    EXPECT_EQ(picture(one, 9, 9, 3, 3), ".#.\n#.#\n.#.\n");
    Bitmap negative;
    draw_circle(negative, 10, 10, -1, true);
    EXPECT_EQ(count_set(negative), 0);
}

TEST(DrawCircle, MatchesTheClassicMidpointCircle) {
    // Radius 31 is the largest whose outline stays whole around (64, 32), reaching row 63, so this
    // loop compares shapes without any clipping.
    for (int r = 0; r <= 31; ++r) {
        Bitmap expected;
        for (auto [dx, dy] : midpoint_points(r)) {
            expected.set(64 + dx, 32 + dy, true);
        }
        Bitmap b;
        draw_circle(b, 64, 32, r, true);
        EXPECT_EQ(b.px, expected.px) << "radius " << r;
    }
}

TEST(DrawCircle, PartlyOffScreenShowsTheVisiblePart) {
    // With its centre at column -3, radius 2 ends at column -1 and must leave the screen blank,
    // while 10 reaches column 7. The reference passes coordinates as far out as -103 and relies on
    // set ignoring them.
    for (int r : {2, 10, 40, 100}) {
        Bitmap expected;
        for (auto [dx, dy] : midpoint_points(r)) {
            expected.set(dx - 3, dy + 60, true);
        }
        Bitmap b;
        draw_circle(b, -3, 60, r, true);
        EXPECT_EQ(b.px, expected.px) << "radius " << r;
    }
}

TEST(DrawCircle, ExtremeValuesStayOnScreenAndFinish) {
    Bitmap far;
    // The ring's rightmost point is INT_MIN + INT_MAX = -1, one column short of the screen, so an
    // error of a single pixel or a wrapped sum would show.
    draw_circle(far, INT_MIN, INT_MIN, INT_MAX, true);
    draw_circle(far, INT_MAX, INT_MAX, 5, true);
    draw_circle(far, 64, 32, INT_MAX, true); // the whole screen lies inside the ring
    EXPECT_EQ(count_set(far), 0);

    // The leftmost point of this ring is (0, 32); near it the outline runs straight down
    // column 0, one pixel wide.
    Bitmap edge;
    draw_circle(edge, INT_MAX, 32, INT_MAX, true);
    // 64 set pixels that all lie in column 0 can only be one per row, so the two checks together
    // prove an unbroken line.
    EXPECT_EQ(count_set(edge), Bitmap::height);
    EXPECT_TRUE(all_within(edge, 0, 0, 0, 63));
}

} // namespace
} // namespace sim
