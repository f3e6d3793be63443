// Canvas drawing: each call paints the frame's pixels (clipped to the screen) and appends one
// line to the frame's call list, the function name without "canvas_" and its arguments as
// passed; queries also show what they returned.
#include "sim/gui/canvas.h"

#include <cstdio>

#include "platform/gui.h"

namespace sim {

// The GUI thread reuses one Canvas for its draws, so whatever font, colour and call list the
// previous callback left behind must be reset here, or the next frame would start with them.
void canvas_begin(Canvas& canvas) {
    canvas.pixels = Bitmap{};
    canvas.calls.clear();
    canvas.font = FONT_PRIMARY;
    canvas.ink = true;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        // Through unsigned char, a byte such as 0xe9 compares as 233 below; a plain char may be
        // signed and would then be negative.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            // Bytes outside printable ASCII are escaped one at a time, so a two-byte UTF-8
            // character becomes two escapes. Byte 7 gives \x07: four characters, which with the
            // terminating zero fill hex exactly.
            if (c < 32 || c > 126) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

} // namespace sim

namespace {

// Byte-sized arguments widen to unsigned here and come out in decimal; appended to a string
// directly, a uint8_t would be added as a character.
std::string num(unsigned value) {
    return std::to_string(value);
}

void record(Canvas* canvas, std::string line) {
    canvas->calls.push_back(std::move(line));
}

} // namespace

extern "C" void canvas_clear(Canvas* canvas) {
    record(canvas, "clear");
    // Clearing ignores the ink and leaves font and colour as they were.
    canvas->pixels = sim::Bitmap{};
}

extern "C" void canvas_set_color(Canvas* canvas, Color color) {
    record(canvas, "set_color " + num(color));
    // Any value other than COLOR_WHITE draws set pixels.
    canvas->ink = color != COLOR_WHITE;
}

extern "C" void canvas_set_font(Canvas* canvas, Font font) {
    record(canvas, "set_font " + num(font));
    canvas->font = font;
}

extern "C" uint8_t canvas_current_font_height(const Canvas* canvas) {
    uint8_t height = sim::font_metrics(canvas->font).height;
    // The query is recorded too: it is a call the app made. The canvas is the frame's own.
    const_cast<Canvas*>(canvas)->calls.push_back("current_font_height -> " + num(height));
    return height;
}

extern "C" uint16_t canvas_string_width(Canvas* canvas, const char* text) {
    uint16_t width = sim::text_width(canvas->font, text);
    record(canvas, "string_width " + sim::quote(text) + " -> " + num(width));
    return width;
}

extern "C" void canvas_draw_str(Canvas* canvas, uint8_t x, uint8_t y, const char* text) {
    record(canvas, "draw_str " + num(x) + " " + num(y) + " " + sim::quote(text));
    sim::draw_text(canvas->pixels, canvas->font, x, y, text, canvas->ink);
}

extern "C" void canvas_draw_str_aligned(Canvas* canvas, uint8_t x, uint8_t y, Align horizontal,
                                        Align vertical, const char* text) {
    // The recorded position is the anchor point the app passed, not the corner worked out below,
    // so the line doesn't depend on font metrics.
    record(canvas, "draw_str_aligned " + num(x) + " " + num(y) + " " + num(horizontal) + " " +
                       num(vertical) + " " + sim::quote(text));
    sim::FontMetrics metrics = sim::font_metrics(canvas->font);
    int width = sim::text_width(canvas->font, text);
    // Signed int, because the text may start left of the screen: x = 10 with a right-aligned width
    // of 30 gives -20, which a uint8_t would wrap to 236.
    int left = x;
    if (horizontal == ALIGN_RIGHT) {
        left = x - width;
    } else if (horizontal == ALIGN_CENTER) {
        // The division rounds down, so an odd width leans right: width 15 at x = 64 starts at 57.
        left = x - width / 2;
    }
    int cell = metrics.ascent + metrics.descent;
    int top = y;
    if (vertical == ALIGN_BOTTOM) {
        top = y - metrics.ascent + 1;
    } else if (vertical == ALIGN_CENTER) {
        top = y - cell / 2;
    }
    // Turns the cell's top into the y that draw_text takes. With ascent 8, descent 2 and y = 30,
    // top alignment passes 37, centre passes 32 (top 25), and bottom passes 30, the same y
    // canvas_draw_str would pass, so the descent lies outside the bottom alignment.
    sim::draw_text(canvas->pixels, canvas->font, left, top + metrics.ascent - 1, text, canvas->ink);
}

extern "C" void canvas_draw_box(Canvas* canvas, uint8_t x, uint8_t y, uint8_t width,
                                uint8_t height) {
    record(canvas, "draw_box " + num(x) + " " + num(y) + " " + num(width) + " " + num(height));
    sim::draw_box(canvas->pixels, x, y, width, height, canvas->ink);
}

extern "C" void canvas_draw_circle(Canvas* canvas, uint8_t x, uint8_t y, uint8_t radius) {
    record(canvas, "draw_circle " + num(x) + " " + num(y) + " " + num(radius));
    sim::draw_circle(canvas->pixels, x, y, radius, canvas->ink);
}
