// Status area text. Widths are counted in terminal columns, so that the LED's colour swatch
// (an escape sequence and two block characters) is measured as the two columns it shows.
#include "sim/runner/status_line.h"

namespace sim {
namespace {

// Length of the escape sequence starting at text[i] (ESC [ ... final byte), 0 when none.
size_t escape_length(const std::string& text, size_t i) {
    // An ESC that ends the text or has no [ after it gives 0, so visible_width and cut_to_width
    // treat it as an ordinary character. The size test has to come before the read of text[i + 1].
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') {
        return 0;
    }
    // Parameter bytes are skipped up to a final byte in 0x40 to 0x7e. For ESC [ 0 m, end moves
    // from the 0 to the m, and the length is 4.
    size_t end = i + 2;
    while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) {
        ++end;
    }
    // A sequence without its final byte takes the rest of the text, so callers that add the length
    // to i land exactly at the end.
    return end < text.size() ? end - i + 1 : text.size() - i;
}

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

} // namespace

size_t visible_width(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        if (size_t skip = escape_length(text, i); skip > 0) {
            i += skip;
            continue;
        }
        // Only a character's first byte counts: the three bytes of a block character add 1 + 0 + 0
        // columns.
        width += continuation_byte(text[i]) ? 0 : 1;
        ++i;
    }
    return width;
}

std::string cut_to_width(const std::string& text, size_t width) {
    std::string out;
    size_t used = 0;
    bool escapes = false;
    for (size_t i = 0; i < text.size();) {
        if (size_t skip = escape_length(text, i); skip > 0) {
            out += text.substr(i, skip);
            escapes = true;
            i += skip;
            continue;
        }
        // The cut happens only at the first byte of the next character, so the last one that fits
        // keeps its continuation bytes. Escape sequences right after it are still copied, as they
        // take no column.
        if (!continuation_byte(text[i])) {
            if (used == width) {
                break;
            }
            ++used;
        }
        out += text[i++];
    }
    // A cut inside a coloured stretch must not leave the colour on for what follows.
    return escapes ? out + "\x1b[0m" : out;
}

std::string fit_fields(const std::vector<std::string>& fields, size_t width) {
    std::string line;
    size_t used = 0;
    for (const std::string& field : fields) {
        if (field.empty()) {
            continue;
        }
        // The 3 is the width of " | ". With fields of 16, 27 and 7 columns, used goes 16, 46, 56;
        // at width 40 the second is skipped and the third still fits, at 26.
        size_t need = visible_width(field) + (line.empty() ? 0 : 3);
        if (used + need <= width) {
            line += (line.empty() ? "" : " | ") + field;
            // Only a field that would open the line is cut. The width test keeps width - 3 from
            // wrapping round, and below three columns the field is dropped. Setting used to width
            // keeps later fields out.
            used += need;
        } else if (line.empty() && width >= 3) {
            line = cut_to_width(field, width - 3) + "...";
            used = width;
        }
    }
    return line;
}

std::vector<std::string> collapse_repeats(const std::vector<std::string>& lines,
                                          const std::vector<uint32_t>& run_starts_ms) {
    auto text_of = [](const std::string& line) {
        size_t space = line.find(' ');
        return space == std::string::npos ? line : line.substr(space + 1);
    };
    // Which run a line belongs to: how many starts came at or before its time stamp.
    auto run_of = [&](const std::string& line) {
        // A line that does not start with digits counts as time 0.
        uint64_t ms = 0;
        for (size_t i = 0; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            ms = ms * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        size_t run = 0;
        // Starts at 14 and 30 put a line at 12 in run 0, one at 29 in run 1 and one at 30 in run
        // 2. The order of the starts does not matter.
        for (uint32_t start : run_starts_ms) {
            run += start <= ms ? 1 : 0;
        }
        return run;
    };
    std::vector<std::string> out;
    size_t repeats = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        ++repeats;
        // A line is held back while its next neighbour has the same text and run, so the last of
        // the group is the one shown. Equal lines with another between them stay separate.
        if (i + 1 < lines.size() && text_of(lines[i + 1]) == text_of(lines[i]) &&
            run_of(lines[i + 1]) == run_of(lines[i])) {
            continue;
        }
        out.push_back(repeats > 1 ? lines[i] + " (x" + std::to_string(repeats) + ")" : lines[i]);
        repeats = 0;
    }
    return out;
}

std::vector<std::string> key_map() {
    struct Key {
        const char* keys;
        const char* what;
    };
    // An entry with empty keys continues the description of the entry above it.
    static const Key KEYS[] = {
        {"arrow keys", "Up, Down, Left, Right"},
        {"Enter", "OK; once the app has returned, start it again"},
        {"Backspace", "Back"},
        {"L, then a key", "a long press of that key (Escape cancels it)"},
        {"W A S D", "tilt the board 2 degrees (the pins' accelerometer signals)"},
        {"Ctrl-T", "type into UART 0 as the peer would (Enter sends CR, CR LF with"},
        {"", "--uart-crlf); Ctrl-T again to leave"},
        {"P", "screenshot: the screen as PNG beside the log"},
        {"?", "this key map (any key closes it)"},
        {"q", "once the app has returned, quit (the exit status is the last run's)"},
        {"Ctrl-C", "quit at once"},
    };
    std::vector<std::string> lines;
    for (const Key& key : KEYS) {
        std::string line = key.keys;
        // Pads the key to a 16-column field. resize would also cut a longer name, so keys must
        // stay below 16 characters to keep a gap.
        line.resize(16, ' ');
        lines.push_back(line + key.what);
    }
    return lines;
}

} // namespace sim
