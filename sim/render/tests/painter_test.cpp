// Tests of the cell renderings and the change painter. The painter's output is played into a
// small terminal model (cursor moves, clears, UTF-8 characters), so the tests check what a
// terminal would show, not how the bytes happen to be arranged.
#include "sim/render/painter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sim {
namespace {

// What a terminal shows after the bytes: one code point per cell, ' ' when blank.
class TerminalModel {
  public:
    // The grid is stored row by row. It and the cursor last from one play to the next, as on a
    // real terminal, so a partial repaint is judged on top of what earlier frames left.
    TerminalModel(int cols, int rows)
        : cols_(cols), rows_(rows), grid_(size_t(cols * rows), U' ') {}

    // Returns the number of characters printed.
    int play(const std::string& bytes) {
        int printed = 0;
        size_t i = 0;
        while (i < bytes.size()) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            // Parameters run up to the first byte from 0x40 to 0x7e, which names the command:
            // "\x1b[5;3H" gives the parameters "5;3" and the command H. Sequences do not count as
            // printed characters.
            if (c == 0x1b) {
                EXPECT_EQ(bytes[i + 1], '[') << "only CSI sequences expected";
                size_t end = i + 2;
                while (bytes[end] < 0x40 || bytes[end] > 0x7e) {
                    ++end;
                }
                csi(bytes.substr(i + 2, end - i - 2), bytes[end]);
                i = end + 1;
                continue;
            }
            // The model does not act on control bytes such as a line feed, so the painter has to
            // place text by cursor moves alone.
            EXPECT_GE(c, 0x20) << "control byte " << int(c) << " at " << i;
            char32_t code = 0;
            // The first byte tells how many bytes follow, and the mask drops its length bits. For
            // e2 96 80, two follow: 0xe2 & 0x0f is 2, the next byte makes it 0x96, and the last
            // makes it 0x2580, the upper half block.
            int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
            code = extra == 0 ? c : c & (0x3f >> extra);
            for (int k = 1; k <= extra; ++k) {
                code = (code << 6) | (static_cast<unsigned char>(bytes[i + size_t(k)]) & 0x3f);
            }
            i += size_t(extra) + 1;
            // The cursor may rest just past the last column after filling a line; only another
            // character there is an error. EXPECT does not stop the test, so the condition below
            // keeps the write inside the grid.
            EXPECT_LT(col_, cols_) << "a line wraps";
            EXPECT_LT(row_, rows_) << "the screen scrolls";
            if (col_ < cols_ && row_ < rows_) {
                grid_[size_t(row_ * cols_ + col_)] = code;
            }
            ++col_;
            ++printed;
        }
        return printed;
    }

    char32_t at(int col, int row) const { return grid_[size_t(row * cols_ + col)]; }
    std::string line(int row) const {
        std::string out;
        for (int col = 0; col < cols_; ++col) {
            append_utf8(out, at(col, row));
        }
        // Trailing blanks are cut so that a line compares equal to its text whatever the width. On
        // a blank line the search gives npos, and npos + 1 is 0, which yields an empty string.
        return out.substr(0, out.find_last_not_of(' ') + 1);
    }

  private:
    void csi(const std::string& params, char final) {
        if (final == 'H') {
            // Terminal positions count from 1 and the grid from 0, so "5;3" becomes row 4, column
            // 2. A missing column means the first one, and no parameters at all mean the top left
            // corner.
            size_t semi = params.find(';');
            row_ = params.empty() ? 0 : std::stoi(params.substr(0, semi)) - 1;
            col_ = semi == std::string::npos ? 0 : std::stoi(params.substr(semi + 1)) - 1;
        } else if (final == 'J') {
            // Only the clear of the whole screen is modelled, and it leaves the cursor where it
            // was, so the painter must still move it before printing.
            EXPECT_EQ(params, "2");
            std::fill(grid_.begin(), grid_.end(), U' ');
        } else if (final == 'K') {
            // Erases from the cursor to the end of its row without moving the cursor, which is how
            // a shorter line can replace a longer one with no spaces printed.
            for (int col = col_; col < cols_; ++col) {
                grid_[size_t(row_ * cols_ + col)] = U' ';
            }
        } else {
            // Colours and attributes are accepted but not recorded, so a wrong colour goes
            // unnoticed here; any other command fails the test.
            EXPECT_EQ(final, 'm') << "unexpected sequence " << params << final;
        }
    }

    int cols_;
    int rows_;
    int col_ = 0;
    int row_ = 0;
    std::vector<char32_t> grid_;
};

// Checks the picture's cells only, not the lines below it. The expected glyphs come from
// cell_glyph, whose own mapping the Cells tests pin down. ASSERT leaves just this helper, so the
// calling test carries on.
void expect_picture(const TerminalModel& term, const Bitmap& b, CellKind kind) {
    CellGeometry g = cell_geometry(kind);
    for (int row = 0; row < g.rows; ++row) {
        for (int col = 0; col < g.cols; ++col) {
            ASSERT_EQ(term.at(col, row), cell_glyph(b, kind, col, row)) << col << "," << row;
        }
    }
}

Bitmap sample() {
    Bitmap b;
    draw_text(b, 0, 1, 8, "Corvash 115200", true);
    draw_circle(b, 64, 32, 5, true);
    draw_box(b, 100, 50, 20, 13, true);
    b.set(127, 63, true);
    return b;
}

// Cell (1, 1) has a neighbour on each side, and its pixels depend on the cell's size: they start
// at (1, 2) for half blocks, (2, 2) for quadrants and (2, 4) for Braille.
struct GlyphCase {
    CellKind kind;
    std::vector<std::pair<int, int>> pixels; // set, all inside cell (1, 1)
    char32_t glyph;
};

TEST(Cells, EachKindMapsItsPixelPatternToTheGlyph) {
    // An empty Braille cell is U+2800, not a space. Each dot adds one bit to that, but the bits do
    // not simply follow the rows: the bottom dots were given 0x40 and 0x80, so (2, 6) is 0x2804
    // and (2, 7) is 0x2840.
    const GlyphCase cases[] = {
        {CellKind::HalfBlock, {}, U' '},
        {CellKind::HalfBlock, {{1, 2}}, U'\u2580'},
        {CellKind::HalfBlock, {{1, 3}}, U'\u2584'},
        {CellKind::HalfBlock, {{1, 2}, {1, 3}}, U'\u2588'},
        {CellKind::Quadrant, {}, U' '},
        {CellKind::Quadrant, {{2, 2}}, U'\u2598'},
        {CellKind::Quadrant, {{3, 2}}, U'\u259D'},
        {CellKind::Quadrant, {{2, 3}}, U'\u2596'},
        {CellKind::Quadrant, {{3, 3}}, U'\u2597'},
        {CellKind::Quadrant, {{2, 2}, {3, 3}}, U'\u259A'},
        {CellKind::Quadrant, {{3, 2}, {2, 3}}, U'\u259E'},
        {CellKind::Quadrant, {{2, 2}, {2, 3}}, U'\u258C'},
        {CellKind::Quadrant, {{2, 3}, {3, 3}, {3, 2}}, U'\u259F'},
        {CellKind::Quadrant, {{2, 2}, {3, 2}, {2, 3}, {3, 3}}, U'\u2588'},
        {CellKind::Braille, {}, U'\u2800'},
        {CellKind::Braille, {{2, 4}}, U'\u2801'},
        {CellKind::Braille, {{2, 6}}, U'\u2804'},
        {CellKind::Braille, {{2, 7}}, U'\u2840'},
        {CellKind::Braille, {{3, 4}}, U'\u2808'},
        {CellKind::Braille, {{3, 7}}, U'\u2880'},
        {CellKind::Braille,
         {{2, 4}, {2, 5}, {2, 6}, {3, 4}, {3, 5}, {3, 6}, {2, 7}, {3, 7}},
         U'\u28FF'},
    };
    for (const GlyphCase& c : cases) {
        Bitmap b;
        for (auto [x, y] : c.pixels) {
            b.set(x, y, true);
        }
        SCOPED_TRACE(cell_kind_name(c.kind));
        EXPECT_EQ(uint32_t(cell_glyph(b, c.kind, 1, 1)), uint32_t(c.glyph)) << c.pixels.size();
        // The neighbours see none of it.
        EXPECT_EQ(cell_glyph(b, c.kind, 0, 1), cell_glyph(Bitmap{}, c.kind, 0, 1));
        EXPECT_EQ(cell_glyph(b, c.kind, 2, 1), cell_glyph(Bitmap{}, c.kind, 2, 1));
        EXPECT_EQ(cell_glyph(b, c.kind, 1, 0), cell_glyph(Bitmap{}, c.kind, 1, 0));
        EXPECT_EQ(cell_glyph(b, c.kind, 1, 2), cell_glyph(Bitmap{}, c.kind, 1, 2));
    }
}

// Products of exactly 128 and 64 mean no pixel is left over at an edge. The one set pixel is the
// last on the screen, so it must change the last glyph of the list.
TEST(Cells, GridsCoverTheWholeScreen) {
    Bitmap b;
    b.set(127, 63, true);
    for (CellKind kind : {CellKind::HalfBlock, CellKind::Quadrant, CellKind::Braille}) {
        CellGeometry g = cell_geometry(kind);
        EXPECT_EQ(g.cols * g.cell_width, 128);
        EXPECT_EQ(g.rows * g.cell_height, 64);
        std::vector<char32_t> cells = cell_glyphs(b, kind);
        ASSERT_EQ(cells.size(), size_t(g.cols * g.rows));
        EXPECT_NE(cells.back(), cell_glyph(Bitmap{}, kind, g.cols - 1, g.rows - 1));
    }
}

TEST(Painter, ChoosesTheDensestCellsThatFit) {
    struct Case {
        TermSize size;
        int min_lines;
        std::optional<CellKind> kind;
    };
    // The grids are 128 x 32, 64 x 32 and 64 x 16, and min_lines is added to the rows. At 128 x 32
    // with one line, half blocks and quadrants both need 33 rows, which leaves Braille; at 64 x 16
    // with one line even Braille needs 17, so nothing fits.
    const Case cases[] = {
        {{128, 37}, 5, CellKind::HalfBlock}, {{200, 60}, 1, CellKind::HalfBlock},
        {{128, 32}, 0, CellKind::HalfBlock}, {{128, 32}, 1, CellKind::Braille},
        {{127, 40}, 1, CellKind::Quadrant},  {{80, 24}, 1, CellKind::Braille},
        {{64, 17}, 1, CellKind::Braille},    {{64, 16}, 1, std::nullopt},
        {{64, 16}, 0, CellKind::Braille},    {{63, 50}, 0, std::nullopt},
        {{0, 0}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_cells(c.size, c.min_lines), c.kind)
            << c.size.cols << " x " << c.size.rows << " with " << c.min_lines;
    }
}

TEST(Painter, FitsLinesToTheWidth) {
    struct Case {
        std::string text;
        int cols;
        std::string fitted;
    };
    // Width is counted in characters shown, not bytes: the escape sequences take no column and the
    // two-byte degree sign takes one. Tab, carriage return and line feed each become a space,
    // since they would move the cursor and spoil the layout.
    const Case cases[] = {
        {"status", 10, "status"},
        {"status line", 6, "status"},
        {"\x1b[2mdim\x1b[0m text", 5, "\x1b[2mdim\x1b[0m t"},
        {"C1 \xc2\xb0 deg", 4, "C1 \xc2\xb0"},
        {"a\tb\rc\n", 10, "a b c "},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_to_width(c.text, c.cols), c.fitted) << c.text;
    }
}

TEST(Painter, FirstPaintShowsTheWholePictureAndTheLines) {
    const std::vector<std::string> lines = {"status", "keys", "log 1"};
    struct Case {
        TermSize size;
        CellKind kind;
    };
    for (Case c : {Case{{128, 37}, CellKind::HalfBlock}, Case{{100, 40}, CellKind::Quadrant},
                   Case{{80, 24}, CellKind::Braille}}) {
        SCOPED_TRACE(cell_kind_name(c.kind));
        for (RenderMode mode : {RenderMode::Colour, RenderMode::Mono}) {
            // A new painter for each mode has no earlier frame to compare with, so its first
            // output must draw everything.
            ScreenPainter painter(mode);
            TerminalModel term(c.size.cols, c.size.rows);
            std::string out = painter.paint(sample(), lines, c.size);
            term.play(out);
            EXPECT_EQ(painter.kind(), c.kind);
            expect_picture(term, sample(), c.kind);
            int below = cell_geometry(c.kind).rows;
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(term.line(below + int(i)), lines[i]);
            }
            // This prefix selects a 24-bit foreground colour. Mono output must not contain it, so
            // that the terminal's own colours stay in use.
            EXPECT_EQ(out.find("\x1b[38;2;") != std::string::npos, mode == RenderMode::Colour);
        }
    }
}

// The first result is dropped because only the state it leaves in the painter matters. The 20 x 5
// pair shows that the too-small notice is remembered in the same way and not printed again.
TEST(Painter, AnUnchangedFrameWritesNothing) {
    ScreenPainter painter;
    painter.paint(sample(), {"status"}, {128, 37});
    EXPECT_EQ(painter.paint(sample(), {"status"}, {128, 37}), "");
    painter.paint(sample(), {"status"}, {20, 5});
    EXPECT_EQ(painter.paint(sample(), {"status"}, {20, 5}), "");
}

TEST(Painter, OneChangedPixelRewritesOnlyItsCell) {
    for (TermSize size : {TermSize{128, 37}, TermSize{100, 40}, TermSize{80, 24}}) {
        ScreenPainter painter;
        TerminalModel term(size.cols, size.rows);
        Bitmap b = sample();
        term.play(painter.paint(b, {"status"}, size));
        CellKind kind = *painter.kind();
        SCOPED_TRACE(cell_kind_name(kind));
        // Inverting the pixel guarantees a real change whatever the sample holds there. It falls
        // in cell (70, 20) for half blocks, (35, 20) for quadrants and (35, 10) for Braille.
        b.set(70, 41, !b.get(70, 41));
        std::string out = painter.paint(b, {"status"}, size);
        EXPECT_EQ(term.play(out), 1) << "characters printed";
        // The character count misses escape sequences, so the byte limit catches needless cursor
        // moves and colour changes.
        EXPECT_LT(out.size(), 64u);
        expect_picture(term, b, kind);
    }
}

TEST(Painter, OneChangedLineRewritesOnlyThatLine) {
    ScreenPainter painter(RenderMode::Mono);
    TerminalModel term(128, 37);
    term.play(painter.paint(sample(), {"status", "keys", "log a"}, {128, 37}));
    std::string out = painter.paint(sample(), {"status", "keys", "log b"}, {128, 37});
    // Five characters are the whole of "log b": a line is the unit of repainting, even when one
    // letter differs. It stands at row 34, below 32 picture rows and two other lines.
    EXPECT_EQ(term.play(out), 5);
    EXPECT_EQ(term.line(34), "log b");
    out = painter.paint(sample(), {"status"}, {128, 37});
    // Lines that disappear must be erased by a clear sequence, as overwriting them with spaces
    // would count as printed characters.
    EXPECT_EQ(term.play(out), 0);
    EXPECT_EQ(term.line(32), "status");
    EXPECT_EQ(term.line(33), "");
    EXPECT_EQ(term.line(34), "");
}

TEST(Painter, FollowsResizesAndSaysWhenTheTerminalIsTooSmall) {
    ScreenPainter painter;
    Bitmap b = sample();
    painter.paint(b, {"status"}, {128, 37});
    // The model has a fixed size, so each resize gets a new one. It starts blank and could not
    // reveal a missing clear, which is why the start of the output is checked directly; rfind from
    // position 0 matches only a prefix.
    TerminalModel small(40, 10);
    std::string out = painter.paint(b, {"status"}, {40, 10});
    EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u) << "a resize clears the screen";
    small.play(out);
    EXPECT_FALSE(painter.kind().has_value());
    EXPECT_EQ(small.line(0), "40 x 10: too small, needs 64 x 16") << "the wording that fits";
    TerminalModel back(80, 24);
    back.play(painter.paint(b, {"status"}, {80, 24}));
    EXPECT_EQ(painter.kind(), CellKind::Braille);
    expect_picture(back, b, CellKind::Braille);
    EXPECT_EQ(back.line(16), "status");
}

TEST(Painter, AnySequenceOfFramesEndsShowingTheLastOne) {
    // The fixed seed makes a failure repeatable. Painter, terminal and bitmap carry on through the
    // 40 frames, so a cell the painter wrongly skips stays stale until a later change repaints it,
    // and the final comparison can find it.
    std::mt19937 random(7);
    for (TermSize size : {TermSize{128, 37}, TermSize{100, 40}, TermSize{80, 24}}) {
        ScreenPainter painter;
        TerminalModel term(size.cols, size.rows);
        Bitmap b;
        for (int frame = 0; frame < 40; ++frame) {
            // Zero changes is possible, and a pixel picked twice returns to its old state, so
            // frames with little or nothing to repaint in the picture are covered too.
            int changes = std::uniform_int_distribution<int>(0, 300)(random);
            for (int i = 0; i < changes; ++i) {
                int x = std::uniform_int_distribution<int>(0, 127)(random);
                int y = std::uniform_int_distribution<int>(0, 63)(random);
                b.set(x, y, !b.get(x, y));
            }
            term.play(painter.paint(b, {"frame " + std::to_string(frame)}, size));
        }
        expect_picture(term, b, *painter.kind());
        EXPECT_EQ(term.line(cell_geometry(*painter.kind()).rows), "frame 39");
    }
}

} // namespace
} // namespace sim
