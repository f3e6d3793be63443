// The HTML report's text and picture helpers: what comes from the device or a package (UART
// bytes, log lines, file contents, names) as text that cannot be markup, and the screen's
// pixels as inline PNG images.
#pragma once

#include <string>
#include <string_view>

#include "sim/render/bitmap.h"

namespace sim::report {

// Text for HTML element content and quoted attribute values: & < > " ' as references. The
// input must already be valid UTF-8 (see shown()).
std::string escape(std::string_view text);

// Bytes as text a person reads: printable ASCII as it is, CR, LF and tab as \r \n \t, the
// backslash as \\, and every other byte (control bytes, anything from 0x80: invalid UTF-8
// included) as \xHH; cut at max_bytes with "...". Always ASCII, so always valid UTF-8.
std::string shown(std::string_view bytes, size_t max_bytes = 4096);

// escape(shown(bytes)).
std::string html_bytes(std::string_view bytes, size_t max_bytes = 4096);

// The runner's own text (its messages, script lines), whose escapes are already written out:
// as html_bytes, but a backslash stays one.
std::string html_text(std::string_view text, size_t max_bytes = 4096);

// A relative path as a link's address: every byte but letters, digits, '/', '.', '-' and '_'
// percent-encoded, so that any file name the card holds links to itself.
std::string href(std::string_view path);

// RFC 4648 base64.
std::string base64(std::string_view bytes);

// The bitmap as "data:image/png;base64,...", one PNG pixel per screen pixel in the device's
// colours, pixels set in marks drawn red (a golden comparison's differences). "" when libpng
// fails.
std::string png_data_uri(const Bitmap& pixels, const Bitmap* marks = nullptr);

// Nanoseconds as seconds with three decimals: "1.204 s".
std::string seconds(uint64_t ns);

} // namespace sim::report
