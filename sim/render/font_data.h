// The glyph tables of the simulated screen's fonts, as tools/fonts/pcf2cpp.py generates them
// into font_data.cpp. Internal to sim/render: other code asks bitmap.h for metrics.
#pragma once

#include <cstdint>

namespace sim::font_data {

// Printable ASCII only; other bytes draw as a placeholder.
constexpr int first_glyph = 32;
constexpr int last_glyph = 126;
constexpr int glyph_count = last_glyph - first_glyph + 1;

// A fixed-cell face. Each glyph is ascent + descent rows, top row first, one byte per row with
// bit 7 as the leftmost of advance columns; row ascent - 1 is the baseline.
struct Face {
    uint8_t advance;
    uint8_t ascent;
    uint8_t descent;
    const uint8_t* rows; // glyph_count * (ascent + descent) bytes, glyph 32 first
};

extern const Face primary; // font 0
extern const Face small;   // font 2

} // namespace sim::font_data
