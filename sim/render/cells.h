// The screen as a grid of terminal character cells, in three densities, so that a terminal of
// almost any size shows the whole picture: half blocks (1 x 2 pixels a cell, 128 x 32 cells),
// quadrant blocks (2 x 2, 64 x 32) and braille patterns (2 x 4, 64 x 16).
//
// Each cell is one Unicode character whose glyph draws the cell's set pixels in the
// foreground colour, so the picture needs no colour change inside a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/render/bitmap.h"

namespace sim {

enum class CellKind { HalfBlock, Quadrant, Braille };

struct CellGeometry {
    int cell_width;  // pixels across one cell
    int cell_height; // pixels down one cell
    int cols;        // cells across the screen
    int rows;        // cells down the screen
};

CellGeometry cell_geometry(CellKind kind);
// "half-block", "quadrant", "braille"
const char* cell_kind_name(CellKind kind);

// The code point of the cell at (col, row): its pixels' pattern in the kind's glyph set.
char32_t cell_glyph(const Bitmap& bitmap, CellKind kind, int col, int row);
// Every cell's code point, row by row.
std::vector<char32_t> cell_glyphs(const Bitmap& bitmap, CellKind kind);

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

} // namespace sim
