// Pixel operations of the simulated screen: text in the two fonts, filled boxes and circle
// outlines, each clipped to the 128 x 64 bitmap.
//
// Coordinates may be anything an int holds, so positions are computed in 64 bits and every
// shape is cut to the screen before its pixels are visited: the cost of a call depends on what
// lands on the screen, not on how large or far away the shape is.
#include "sim/render/bitmap.h"

#include "sim/render/font_data.h"

#include <algorithm>
#include <cstdint>

namespace sim {
namespace {

const font_data::Face& face_of(uint8_t font) {
    return font == 2 ? font_data::small : font_data::primary;
}

// The screen-clipped half-open range [lo, hi) of a span that starts at start and is length long.
struct Span {
    int lo;
    int hi;
};
Span clip(int64_t start, int64_t length, int limit) {
    int64_t lo = std::max<int64_t>(start, 0);
    int64_t hi = std::min<int64_t>(start + length, limit);
    if (hi <= lo) {
        return {0, 0};
    }
    return {static_cast<int>(lo), static_cast<int>(hi)};
}

// Bytes with no glyph get a hollow box one column narrower than the advance, from the row
// below the cell's top down to the baseline, so a gap remains before the next character.
bool placeholder_bit(const font_data::Face& face, int col, int row) {
    int right = face.advance - 2;
    int top = 1;
    int bottom = face.ascent - 1;
    if (col > right || row < top || row > bottom) {
        return false;
    }
    return col == 0 || col == right || row == top || row == bottom;
}

void draw_glyph(Bitmap& bitmap, const font_data::Face& face, int64_t left, int64_t top,
                unsigned char ch, bool on) {
    int rows = face.ascent + face.descent;
    Span xs = clip(left, face.advance, Bitmap::width);
    Span ys = clip(top, rows, Bitmap::height);
    bool printable = ch >= font_data::first_glyph && ch <= font_data::last_glyph;
    const uint8_t* cell = printable ? face.rows + (ch - font_data::first_glyph) * rows : nullptr;
    for (int y = ys.lo; y < ys.hi; ++y) {
        int row = static_cast<int>(y - top);
        for (int x = xs.lo; x < xs.hi; ++x) {
            int col = static_cast<int>(x - left);
            bool ink =
                printable ? ((cell[row] >> (7 - col)) & 1) != 0 : placeholder_bit(face, col, row);
            if (ink) {
                bitmap.set(x, y, on);
            }
        }
    }
}

} // namespace

FontMetrics font_metrics(uint8_t font) {
    const font_data::Face& face = face_of(font);
    return {static_cast<uint8_t>(face.ascent + face.descent), face.ascent, face.descent};
}

// Saturates rather than wrapping: a text too wide for 16 bits is wider than any screen anyway.
uint16_t text_width(uint8_t font, const char* text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t width = 0;
    uint32_t advance = face_of(font).advance;
    for (const char* p = text; *p != '\0' && width < UINT16_MAX; ++p) {
        width += advance;
    }
    return static_cast<uint16_t>(std::min<uint32_t>(width, UINT16_MAX));
}

void draw_text(Bitmap& bitmap, uint8_t font, int x, int baseline_y, const char* text, bool on) {
    if (text == nullptr) {
        return;
    }
    const font_data::Face& face = face_of(font);
    int64_t top = int64_t{baseline_y} - face.ascent + 1;
    if (top >= Bitmap::height || top + face.ascent + face.descent <= 0) {
        return;
    }
    int64_t left = x;
    for (const char* p = text; *p != '\0' && left < Bitmap::width; ++p) {
        if (left + face.advance > 0) {
            draw_glyph(bitmap, face, left, top, static_cast<unsigned char>(*p), on);
        }
        left += face.advance;
    }
}

void draw_box(Bitmap& bitmap, int x, int y, int width, int height, bool on) {
    if (width <= 0 || height <= 0) {
        return;
    }
    Span xs = clip(x, width, Bitmap::width);
    Span ys = clip(y, height, Bitmap::height);
    for (int row = ys.lo; row < ys.hi; ++row) {
        for (int col = xs.lo; col < xs.hi; ++col) {
            bitmap.set(col, row, on);
        }
    }
}

// The classic midpoint circle walks an octant from (0, r), keeping y while the midpoint between
// y and y - 1 lies inside the circle. Its choice at every step has a closed form: with a <= b
// the two offsets of a pixel from the centre (in either order and sign), the pixel is on the
// outline exactly when a^2 + b^2 - b < r^2 <= a^2 + b^2 + b. Testing each screen pixel inside
// the circle's bounding box against that gives the same picture for any radius, with no walk
// whose length grows with r. Offsets stay below 2^32 after the bounding-box cut, so the
// squares fit in 64 unsigned bits.
void draw_circle(Bitmap& bitmap, int cx, int cy, int r, bool on) {
    if (r < 0) {
        return;
    }
    int64_t radius = r;
    Span xs = clip(int64_t{cx} - radius, 2 * radius + 1, Bitmap::width);
    Span ys = clip(int64_t{cy} - radius, 2 * radius + 1, Bitmap::height);
    uint64_t rr = static_cast<uint64_t>(radius) * static_cast<uint64_t>(radius);
    for (int y = ys.lo; y < ys.hi; ++y) {
        for (int x = xs.lo; x < xs.hi; ++x) {
            auto dx = static_cast<uint64_t>(x > cx ? int64_t{x} - cx : int64_t{cx} - x);
            auto dy = static_cast<uint64_t>(y > cy ? int64_t{y} - cy : int64_t{cy} - y);
            uint64_t a = std::min(dx, dy);
            uint64_t b = std::max(dx, dy);
            uint64_t sum = a * a + b * b;
            bool outline = r == 0 ? sum == 0 : (sum - b < rr && rr <= sum + b);
            if (outline) {
                bitmap.set(x, y, on);
            }
        }
    }
}

} // namespace sim
