// Pixel patterns to block and braille characters. The quadrant table follows the bit order
// upper left, upper right, lower left, lower right; braille follows the Unicode dot numbering
// (dots 1-3 and 7 down the left column, 4-6 and 8 down the right).
#include "sim/render/cells.h"

namespace sim {
namespace {

// The index is the sum of the set pixels' bits: upper left 1, upper right 2, lower left 4, lower
// right 8. A cell with only upper left and lower right set gives 1 + 8 = 9, the diagonal U+259A.
// Reordering entries means changing the bits in cell_glyph too.
constexpr char32_t QUADRANTS[16] = {
    U' ',      U'\u2598', U'\u259D', U'\u2580', U'\u2596', U'\u258C', U'\u259E', U'\u259B',
    U'\u2597', U'\u259A', U'\u2590', U'\u259C', U'\u2584', U'\u2599', U'\u259F', U'\u2588',
};

// Bit of each dot in U+2800's pattern, indexed [row][column] within the cell.
constexpr uint8_t BRAILLE_BITS[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

} // namespace

CellGeometry cell_geometry(CellKind kind) {
    switch (kind) {
    case CellKind::HalfBlock:
        return {1, 2, Bitmap::width, Bitmap::height / 2};
    case CellKind::Quadrant:
        return {2, 2, Bitmap::width / 2, Bitmap::height / 2};
    case CellKind::Braille:
        return {2, 4, Bitmap::width / 2, Bitmap::height / 4};
    }
    // Reached only by a value outside the enumerators; it gets the half-block grid, while
    // cell_glyph returns a space for it.
    return {1, 2, Bitmap::width, Bitmap::height / 2};
}

const char* cell_kind_name(CellKind kind) {
    switch (kind) {
    case CellKind::HalfBlock:
        return "half-block";
    case CellKind::Quadrant:
        return "quadrant";
    case CellKind::Braille:
        return "braille";
    }
    return "?";
}

// Scales the cell position to its top-left pixel: braille cell (5, 3) starts at pixel (10, 12).
// Bitmap::get reads pixels off the screen as clear, so a cell outside the grid comes out blank.
char32_t cell_glyph(const Bitmap& bitmap, CellKind kind, int col, int row) {
    CellGeometry g = cell_geometry(kind);
    int x = col * g.cell_width;
    int y = row * g.cell_height;
    switch (kind) {
    case CellKind::HalfBlock: {
        static constexpr char32_t halves[4] = {U' ', U'\u2580', U'\u2584', U'\u2588'};
        // Upper pixel is bit 0 and lower is bit 1, so a lone lower pixel picks entry 2, the lower
        // half block.
        return halves[(bitmap.get(x, y) ? 1 : 0) | (bitmap.get(x, y + 1) ? 2 : 0)];
    }
    case CellKind::Quadrant:
        return QUADRANTS[(bitmap.get(x, y) ? 1 : 0) | (bitmap.get(x + 1, y) ? 2 : 0) |
                         (bitmap.get(x, y + 1) ? 4 : 0) | (bitmap.get(x + 1, y + 1) ? 8 : 0)];
    case CellKind::Braille: {
        unsigned dots = 0;
        for (int dy = 0; dy < 4; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                if (bitmap.get(x + dx, y + dy)) {
                    dots |= BRAILLE_BITS[dy][dx];
                }
            }
        }
        // No dots gives U+2800, the empty braille pattern, not an ASCII space, so braille cells
        // all take three UTF-8 bytes.
        return static_cast<char32_t>(0x2800u + dots);
    }
    }
    return U' ';
}

// Cell (col, row) lands at index row * cols + col, which ScreenPainter::paint_cells relies on when
// it compares frames.
std::vector<char32_t> cell_glyphs(const Bitmap& bitmap, CellKind kind) {
    CellGeometry g = cell_geometry(kind);
    std::vector<char32_t> cells;
    cells.reserve(static_cast<size_t>(g.cols * g.rows));
    for (int row = 0; row < g.rows; ++row) {
        for (int col = 0; col < g.cols; ++col) {
            cells.push_back(cell_glyph(bitmap, kind, col, row));
        }
    }
    return cells;
}

// The lead byte carries the length and the top bits, each following byte six more: U+2588 becomes
// E2 96 88.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace sim
