// Change painting. The painter remembers the cells and lines it last sent; a paint compares
// row by row and sends, for each run of changed cells, a cursor move and the run's glyphs.
// Unchanged stretches shorter than a cursor move (plus, in colour, the colour sequence) are
// resent instead of skipped, which keeps a busy row to one run.
#include "sim/render/painter.h"

#include <algorithm>

#include "sim/render/colours.h"

namespace sim {
namespace {

// choose_cells takes the first kind that fits, so this order is the preference. The last entry
// must stay the one with the smallest grid, because paint quotes its size as the minimum in the
// too-small message.
constexpr CellKind DENSEST_FIRST[] = {CellKind::HalfBlock, CellKind::Quadrant, CellKind::Braille};

// Unchanged cells worth resending rather than jumping over (3 bytes each against ~8 for a
// cursor move).
constexpr int GAP_TO_SKIP = 3;

// Takes zero-based positions; the terminal counts from 1, so (0, 0) is sent as "1;1".
void move_to(std::string& out, int row, int col) {
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

std::string colour_sequence() {
    auto rgb = [](const Rgb& c) {
        return std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
    };
    return "\x1b[38;2;" + rgb(screen_ink) + ";48;2;" + rgb(screen_background) + "m";
}

} // namespace

// On an unknown word, mode keeps the value the caller gave it.
bool parse_render_mode(const std::string& text, RenderMode& mode) {
    if (text == "colour" || text == "color") {
        mode = RenderMode::Colour;
        return true;
    }
    if (text == "mono") {
        mode = RenderMode::Mono;
        return true;
    }
    return false;
}

// With 100 x 40 and min_lines 1, half blocks fail on width (128), and quadrants fit, needing 64 x
// 33.
std::optional<CellKind> choose_cells(TermSize size, int min_lines) {
    for (CellKind kind : DENSEST_FIRST) {
        CellGeometry g = cell_geometry(kind);
        if (size.cols >= g.cols && size.rows >= g.rows + min_lines) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string fit_to_width(const std::string& text, int cols) {
    std::string out;
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            // A sequence opened by ESC [ runs to its first byte from 0x40 to 0x7e; any other ESC
            // takes just the byte after it. The min below keeps a sequence cut off by the end of
            // the text within bounds.
            size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                ++end;
                while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) {
                    ++end;
                }
            }
            end = std::min(end + 1, text.size());
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (c >= 0x80 && c < 0xc0) {
            // A continuation byte belongs to the character already counted.
            out += text[i++];
            continue;
        }
        // Tested only when a new character starts, so the continuation bytes of the last character
        // that fits are still copied. Everything after the cut is dropped, including escape
        // sequences such as a colour reset, which is why paint_lines sends its own.
        if (used == cols) {
            break;
        }
        ++used;
        out += c < 0x20 || c == 0x7f ? ' ' : text[i];
        ++i;
    }
    return out;
}

std::string ScreenPainter::paint(const Bitmap& bitmap, const std::vector<std::string>& lines,
                                 TermSize size) {
    // Only one text row is reserved however many lines there are; the rest get whatever the
    // picture leaves over. That row outranks density: at 128 x 32 with a line, both block kinds
    // need 33 rows, so braille is used. If even braille cannot spare a row, the second call drops
    // the lines.
    int wanted = std::min<int>(static_cast<int>(lines.size()), 1);
    std::optional<CellKind> kind = choose_cells(size, wanted);
    if (!kind) {
        kind = choose_cells(size, 0);
    }
    // A new size forces a whole paint even when the kind stays the same, since the remembered
    // cells and lines may no longer match what the terminal shows.
    bool whole = !valid_ || size.cols != size_.cols || size.rows != size_.rows || kind != kind_;
    std::string out;
    if (whole) {
        // Attributes are reset first so the erase uses the terminal's own background. Emptying
        // both memories makes the painting below treat every cell and line as unsent.
        out += "\x1b[0m\x1b[2J";
        cells_.clear();
        lines_.clear();
    }
    valid_ = true;
    size_ = size;
    kind_ = kind;
    if (!kind) {
        // The message goes out once; later paints at the same size return an empty string until
        // invalidate is called.
        if (whole) {
            CellGeometry smallest = cell_geometry(DENSEST_FIRST[std::size(DENSEST_FIRST) - 1]);
            std::string have = std::to_string(size.cols) + " x " + std::to_string(size.rows);
            std::string need =
                std::to_string(smallest.cols) + " x " + std::to_string(smallest.rows);
            // The longest wording that fits the width whole.
            const std::string wordings[] = {
                "terminal " + have + " is too small: the screen needs " + need + " or more",
                "terminal " + have + " is too small, needs " + need,
                have + ": too small, needs " + need, "too small, needs " + need, "too small"};
            std::string message = wordings[std::size(wordings) - 1];
            for (const std::string& wording : wordings) {
                // The comparison is strict, so a wording exactly as wide as the terminal is passed
                // over. At 30 x 10 the third wording has 33 characters and the fourth 24, so the
                // fourth is used.
                if (wording.size() < static_cast<size_t>(std::max(size.cols, 0))) {
                    message = wording;
                    break;
                }
            }
            out += "\x1b[H" + fit_to_width(message, size.cols);
        }
        return out;
    }
    CellGeometry g = cell_geometry(*kind);
    paint_cells(out, cell_glyphs(bitmap, *kind), g.cols, g.rows);
    paint_lines(out, lines, g.rows, size.rows - g.rows, size.cols);
    return out;
}

void ScreenPainter::paint_cells(std::string& out, const std::vector<char32_t>& cells, int cols,
                                int rows) {
    // After a whole paint cells_ is empty, so the sizes differ and changed never indexes into it.
    bool fresh = cells_.size() != cells.size();
    bool coloured = false;
    auto changed = [&](int at) {
        return fresh || cells_[static_cast<size_t>(at)] != cells[static_cast<size_t>(at)];
    };
    for (int row = 0; row < rows; ++row) {
        int col = 0;
        while (col < cols) {
            if (!changed(row * cols + col)) {
                ++col;
                continue;
            }
            // A run goes on through short unchanged stretches up to the last changed cell.
            int end = col + 1;
            int last = col;
            // Two unchanged cells between changes are resent, three end the run: with last at 5, a
            // change at 8 joins the run, while one at 9 starts a new one.
            while (end < cols && end - last <= GAP_TO_SKIP) {
                if (changed(row * cols + end)) {
                    last = end;
                }
                ++end;
            }
            // Sent just before the first run, so a frame without changes adds no bytes even in
            // colour mode.
            if (!coloured && mode_ == RenderMode::Colour) {
                out += colour_sequence();
                coloured = true;
            }
            move_to(out, row, col);
            for (int at = col; at <= last; ++at) {
                append_utf8(out, cells[static_cast<size_t>(row * cols + at)]);
            }
            col = last + 1;
        }
    }
    // Keeps the screen's colours from spilling into the text lines painted next.
    if (coloured) {
        out += "\x1b[0m";
    }
    cells_ = cells;
}

void ScreenPainter::paint_lines(std::string& out, const std::vector<std::string>& lines,
                                int first_row, int rows, int cols) {
    size_t shown = static_cast<size_t>(std::max(rows, 0));
    std::vector<std::string> fitted;
    for (size_t i = 0; i < lines.size() && i < shown; ++i) {
        fitted.push_back(fit_to_width(lines[i], cols));
    }
    // Runs over the longer of the old and new lists, so rows whose line has gone are erased. The
    // comparison uses the fitted text, so a change beyond the right edge sends nothing.
    for (size_t i = 0; i < std::max(fitted.size(), lines_.size()); ++i) {
        bool had = i < lines_.size();
        bool has = i < fitted.size();
        if (had && has && lines_[i] == fitted[i]) {
            continue;
        }
        move_to(out, first_row + static_cast<int>(i), 0);
        // The reset comes before the erase so that a colour left open by the line does not fill
        // the rest of the row.
        out += has ? fitted[i] + "\x1b[0m\x1b[K" : "\x1b[K";
    }
    lines_ = std::move(fitted);
}

} // namespace sim
