// The live picture of the screen in a terminal of any size, with text lines (the status line,
// the log tail) below it, painted as changes: each paint returns only the bytes that turn what
// the terminal shows into the new frame, so an idle device costs (almost) nothing to show.
//
// The painter picks the densest cell kind that fits the terminal (half blocks, then quadrants,
// then braille) and repaints everything when the size calls for another kind; a terminal too
// small for any gets one line saying how large it must be.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/render/bitmap.h"
#include "sim/render/cells.h"

namespace sim {

// Colour: the device's ink on its amber backlight, in 24-bit colour. Mono: the terminal's own
// colours, no colour sequences at all (terminals without 24-bit colour, and logs).
enum class RenderMode { Colour, Mono };
// "colour" or "mono" (also "color"); false for anything else.
bool parse_render_mode(const std::string& text, RenderMode& mode);

struct TermSize {
    int cols = 0;
    int rows = 0;
};

// The densest kind whose picture fits with at least min_lines text rows below it, or nothing.
std::optional<CellKind> choose_cells(TermSize size, int min_lines);

// The text cut to `cols` columns: escape sequences pass uncounted, UTF-8 characters count one
// column each, other control characters become spaces, so no line can wrap.
std::string fit_to_width(const std::string& text, int cols);

class ScreenPainter {
  public:
    explicit ScreenPainter(RenderMode mode = RenderMode::Colour) : mode_(mode) {}

    // The bytes that bring the terminal from the last paint to this picture and these lines.
    // The first paint, and the first after a change of cell kind or size, clears the screen.
    std::string paint(const Bitmap& bitmap, const std::vector<std::string>& lines, TermSize size);
    // Forgets what the terminal shows (something else wrote to it): the next paint is whole.
    void invalidate() { valid_ = false; }
    // The kind of the last paint; nothing when the terminal was too small.
    std::optional<CellKind> kind() const { return kind_; }

  private:
    void paint_cells(std::string& out, const std::vector<char32_t>& cells, int cols, int rows);
    void paint_lines(std::string& out, const std::vector<std::string>& lines, int first_row,
                     int rows, int cols);

    RenderMode mode_;
    bool valid_ = false;
    TermSize size_;
    std::optional<CellKind> kind_;
    std::vector<char32_t> cells_;
    std::vector<std::string> lines_;
};

} // namespace sim
