// Text from outside (a file, a path, a command line) as a message may quote it. Control bytes
// and DEL, and with ascii_only every byte from 0x80 and the backslash itself, are written as
// \xHH, so that nothing a file holds reaches the user's terminal raw and a quote stays one
// line; longer texts are cut at max_bytes with "...". Header-only: the VCD reader, the package
// loader and the runner each use it without linking anything more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

inline std::string printable(std::string_view text, size_t max_bytes = 200,
                             bool ascii_only = false) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        if (out.size() >= max_bytes) {
            out += "...";
            break;
        }
        auto byte = static_cast<unsigned char>(c);
        bool escape = byte < 0x20 || byte == 0x7f || (ascii_only && (byte >= 0x80 || c == '\\'));
        if (!escape) {
            out += c;
            continue;
        }
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

} // namespace sim
