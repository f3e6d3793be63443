// Screenshots of the simulated screen as PNG files, in the device's dark-on-amber colours.
// Host side: it writes files; nothing in the platform implementation depends on it.
#pragma once

#include "sim/render/bitmap.h"

#include <string>

namespace sim {

// Largest scale accepted: 128 * 64 pixels become at most 8192 x 4096.
constexpr int max_png_scale = 64;

// Writes the bitmap to path with each pixel as a scale x scale block. The file appears whole
// or not at all: it is written beside the target and renamed over it. Returns "" on success,
// otherwise "cannot write screenshot '<path>': <reason>".
std::string write_png(const std::string& path, const Bitmap& bitmap, int scale);

// Checks before a run that a screenshot could be written to path: its folder exists and takes
// files, and path is not a folder. Returns "" or "cannot write screenshot '<path>': <reason>".
std::string check_png_path(const std::string& path);

} // namespace sim
