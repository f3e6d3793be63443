// The simulated screen as plain characters, for the runner's `screen` command and for logs. The
// live display in a terminal is the painter's (sim/render/painter.h).
#pragma once

#include "sim/render/bitmap.h"

#include <string>

namespace sim {

// 64 lines of 128 characters, '#' for a set pixel and '.' for a clear one, each ending in "\n".
std::string render_ascii(const Bitmap& bitmap);

} // namespace sim
