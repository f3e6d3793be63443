// The three kinds of input the per-byte benchmarks feed Corvash's screen line model: printable
// text (lines that wrap and scroll), short lines with line breaks, and colour and cursor control
// sequences with a little text between them.
#pragma once

#include <string>

namespace bench {

inline std::string repeat_to(const std::string& unit, size_t size) {
    std::string out;
    while (out.size() < size) {
        out += unit;
    }
    out.resize(size);
    return out;
}

inline std::string printable_text() {
    return repeat_to("The quick brown fox jumps over the lazy dog; 0123456789 ~!@#$%^&*() ", 4096);
}

inline std::string line_breaks() {
    return repeat_to("ok 42\r\nerr\n\r\nx\r", 4096);
}

inline std::string control_sequences() {
    return repeat_to("\x1b[1;32;40mOK\x1b[0m\x1b[2J\x1b[10;20H\x1b[?25l", 4096);
}

} // namespace bench
