// The simulated screen as terminal text: a colour picture for the runner's live display and a
// plain character picture for its `screen` command and for logs.
#pragma once

#include "sim/render/bitmap.h"

#include <string>

namespace sim {

// 32 rows of 128 upper-half-block characters (U+2580): the foreground colour is the upper
// pixel, the background the lower one, in 24-bit ANSI colour. Each row ends with an attribute
// reset and "\r\n", so it also reads right on a terminal in raw mode.
std::string render_halfblocks(const Bitmap& bitmap);

// 64 lines of 128 characters, '#' for a set pixel and '.' for a clear one, each ending in "\n".
std::string render_ascii(const Bitmap& bitmap);

} // namespace sim
