// Escaping, base64 and inline PNG images for the HTML report (see report_html.h).
#include "sim/runner/report_html.h"

#include <cstdio>
#include <vector>

#include "sim/render/png.h"

namespace sim::report {

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// is already escaped would be, so callers escape once.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// max_bytes counts input bytes, not output characters: with a limit of 2, "abc" becomes "ab...". A
// byte written as \xHH takes four characters, so the result can be much longer than the limit.
std::string shown_as(std::string_view bytes, size_t max_bytes, bool backslash) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i >= max_bytes) {
            out += "...";
            break;
        }
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\\' && backslash) {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // The high four bits come first: 0x1b gives 1 and 11, written \x1b.
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace

std::string shown(std::string_view bytes, size_t max_bytes) {
    return shown_as(bytes, max_bytes, true);
}

std::string html_bytes(std::string_view bytes, size_t max_bytes) {
    return escape(shown_as(bytes, max_bytes, true));
}

std::string html_text(std::string_view text, size_t max_bytes) {
    return escape(shown_as(text, max_bytes, false));
}

// Encodes byte by byte, so a space becomes %20, a literal percent sign %25, and a multi-byte UTF-8
// character one escape per byte. Slashes stay, which keeps the folders of the path.
std::string href(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                     (byte >= '0' && byte <= '9') || c == '/' || c == '.' || c == '-' || c == '_';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output size, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit digits: "Man" is 0x4d616e,
        // digits 19, 22, 5 and 46, so "TWFu".
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16) |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes remain. The missing ones count as zero and '=' fills the group up to four:
    // "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
        bool two = i + 1 < bytes.size();
        if (two) {
            v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
        }
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += two ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string png_data_uri(const Bitmap& pixels, const Bitmap* marks) {
    std::string encoded;
    // encode_png returns an error text, so a non-empty result means failure. Without marks a
    // default Bitmap stands in for them.
    if (!encode_png(pixels, marks != nullptr ? *marks : Bitmap{}, 1, encoded).empty()) {
        return "";
    }
    return "data:image/png;base64," + base64(encoded);
}

std::string seconds(uint64_t ns) {
    char text[32];
    // The largest uint64_t value prints as about 18446744073.710 s, which fits the buffer.
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

} // namespace sim::report
