// The 128 x 64 one-bit screen as pixels, and the pixel operations the canvas is drawn with:
// text in the device's fonts, boxes and circle outlines, all clipped to the screen.
//
// Pure functions on a Bitmap; the canvas (sim/gui) records calls and uses these to paint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

struct Bitmap {
    static constexpr int width = 128;
    static constexpr int height = 64;
    std::array<uint8_t, width * height> px{}; // 1 = set (dark), 0 = clear

    bool get(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height &&
               px[static_cast<size_t>(y * width + x)] != 0;
    }
    void set(int x, int y, bool on) {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return;
        }
        px[static_cast<size_t>(y * width + x)] = on ? 1 : 0;
    }
};

// Metrics of font 0 and font 2 (other numbers fall back to font 0).
struct FontMetrics {
    uint8_t height;  // line height: what canvas_current_font_height reports
    uint8_t ascent;  // rows from a glyph cell's top edge to the baseline row, baseline included
    uint8_t descent; // rows below the baseline
};
FontMetrics font_metrics(uint8_t font);
// Width in pixels of text in the font (sum of advances).
uint16_t text_width(uint8_t font, const char* text);

// Paints text with its left edge at x and its baseline on row baseline_y, in colour on (true
// sets pixels). Bytes the font has no glyph for draw as a box-shaped placeholder.
void draw_text(Bitmap& bitmap, uint8_t font, int x, int baseline_y, const char* text, bool on);
// Fills width x height from (x, y).
void draw_box(Bitmap& bitmap, int x, int y, int width, int height, bool on);
// Outline of a circle of radius r around (cx, cy).
void draw_circle(Bitmap& bitmap, int cx, int cy, int r, bool on);

} // namespace sim
