// Screenshots of the simulated screen as PNG files, in the device's dark-on-amber colours, and
// golden screenshots read back for comparison. Host side: nothing in the platform
// implementation depends on it.
#pragma once

#include "sim/render/bitmap.h"

#include <cstdint>
#include <string>

namespace sim {

// Largest scale accepted: 128 * 64 pixels become at most 8192 x 4096.
constexpr int max_png_scale = 64;

// Writes the bitmap to path with each pixel as a scale x scale block. A new or regular file
// appears whole or not at all: it is written beside the target and renamed over it. A device,
// FIFO or symbolic link is written in place, a FIFO's reader waited for at most wait_ms.
// Returns "" on success, otherwise an error naming the screenshot and the file.
std::string write_png(const std::string& path, const Bitmap& bitmap, int scale,
                      uint32_t wait_ms = 0);

// Checks before a run that a screenshot could be written to path: its folder exists and takes
// files, and path is not a folder. Returns "" or "cannot write screenshot '<path>': <reason>".
std::string check_png_path(const std::string& path);

// Reads a screenshot back as the screen's pixels: any PNG whose size is 128 x 64 times a whole
// scale, each scale x scale block one pixel, a pixel set where the block's top-left pixel is
// nearer the ink than the background. Returns "" or "cannot read screenshot '<path>': <why>".
std::string read_png(const std::string& path, Bitmap& bitmap, int& scale);

// The PNG file write_png_marked writes, in memory: bitmap at scale, the pixels where marks is set
// in red. Returns "" and fills bytes, or why it could not.
std::string encode_png(const Bitmap& bitmap, const Bitmap& marks, int scale, std::string& bytes);

// Writes bitmap as write_png does, with the pixels where marks is set in red: what a failed
// comparison with a golden screenshot leaves beside it.
std::string write_png_marked(const std::string& path, const Bitmap& bitmap, const Bitmap& marks,
                             int scale, uint32_t wait_ms = 0);

// Writes a side file of the runner's own (a failed comparison's NAME.actual.png and
// NAME.diff.png) as write_png_marked does, except that whatever is at path (a file, a link, a
// FIFO) is always replaced whole, never written through or waited on.
std::string write_side_png(const std::string& path, const Bitmap& bitmap, const Bitmap& marks,
                           int scale);

} // namespace sim
