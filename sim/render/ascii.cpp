// Terminal renderings of the screen. The colour form sends a colour change only where a
// character's colours differ from its neighbour's, which keeps a frame to a few kilobytes.
#include "sim/render/terminal.h"

#include "sim/render/colours.h"

namespace sim {
namespace {

void append_colour(std::string& out, int layer, const Rgb& c) {
    out += "\x1b[" + std::to_string(layer) + ";2;" + std::to_string(c.r) + ";" +
           std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
}

const Rgb& colour_of(bool ink) {
    return ink ? screen_ink : screen_background;
}

} // namespace

std::string render_halfblocks(const Bitmap& bitmap) {
    std::string out;
    out.reserve(Bitmap::height / 2 * (Bitmap::width * 3 + 64));
    for (int y = 0; y < Bitmap::height; y += 2) {
        for (int x = 0; x < Bitmap::width; ++x) {
            bool upper = bitmap.get(x, y);
            bool lower = bitmap.get(x, y + 1);
            if (x == 0 || upper != bitmap.get(x - 1, y)) {
                append_colour(out, 38, colour_of(upper));
            }
            if (x == 0 || lower != bitmap.get(x - 1, y + 1)) {
                append_colour(out, 48, colour_of(lower));
            }
            out += "\xe2\x96\x80";
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

std::string render_ascii(const Bitmap& bitmap) {
    std::string out;
    out.reserve(Bitmap::height * (Bitmap::width + 1));
    for (int y = 0; y < Bitmap::height; ++y) {
        for (int x = 0; x < Bitmap::width; ++x) {
            out += bitmap.get(x, y) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

} // namespace sim
