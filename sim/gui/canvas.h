// The canvas handed to draw callbacks: it paints into a Bitmap and records every call in the
// runner's "frame" notation.
#pragma once

#include <string>
#include <vector>

#include "sim/render/bitmap.h"

struct Canvas {
    sim::Bitmap pixels;
    std::vector<std::string> calls;
    uint8_t font = 0;
    bool ink = true; // colour 1 sets pixels
};

namespace sim {

// Starts a frame: cleared, colour 1, font 0, no calls recorded.
void canvas_begin(Canvas& canvas);

// A string in the frame notation, which is also the script language's string syntax: double
// quotes, C escapes for anything not printable.
std::string quote(const std::string& text);

} // namespace sim
