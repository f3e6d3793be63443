// The screen as plain characters (see ascii.h).
#include "sim/render/ascii.h"

namespace sim {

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
