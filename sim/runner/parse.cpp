// Number parsing for the runner's options and commands (see parse.h).
#include "sim/runner/parse.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Whole bounds print as whole numbers ("1000000", not "1e+06").
std::string format_real(double value) {
    char text[40];
    // Below 1e15 a whole double prints exactly and fits the buffer with "%.0f"; larger values and
    // fractions such as 0.5 go through "%g".
    bool whole = std::fabs(value) < 1e15 && std::floor(value) == value;
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%g", value);
    return text;
}

std::string refusal(const char* what, const std::string& min, const std::string& max,
                    const std::string& text) {
    return std::string("expected ") + what + " from " + min + " to " + max + ", not '" + text + "'";
}

} // namespace

std::string parse_integer(const std::string& text, uint64_t min, uint64_t max, const char* what,
                          uint64_t& value) {
    // A bare "0x" is too short to count as hex, so it is checked as decimal and refused for its
    // 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // The length caps keep strtoull from overflowing: 16 hex digits fill 64 bits exactly, and 19
    // nines still fit. Leading zeros count towards the cap. The digit check also refuses the signs
    // and leading spaces that strtoull would accept.
    bool ok = !digits.empty() && digits.size() <= (hex ? 16u : 19u) &&
              digits.find_first_not_of(allowed) == std::string::npos;
    uint64_t parsed = ok ? std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
    if (!ok || parsed < min || parsed > max) {
        return refusal(what, std::to_string(min),
                       max == 0xFFFFFFFFull ? "0xFFFFFFFF" : std::to_string(max), text);
    }
    // Written only on success, so a refusal leaves the caller's value as it was.
    value = parsed;
    return "";
}

std::string parse_real(const std::string& text, double min, double max, const char* what,
                       double& value) {
    char* end = nullptr;
    double parsed = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // Trailing characters, as in "1.5x", leave end short of the text's end. The finite check is
    // needed for "nan", which would pass both range comparisons.
    bool ok = !text.empty() && end == text.c_str() + text.size() && std::isfinite(parsed);
    if (!ok || parsed < min || parsed > max) {
        return refusal(what, format_real(min), format_real(max), text);
    }
    value = parsed;
    return "";
}

std::string parse_ms(const std::string& text, uint32_t min, uint32_t max, uint32_t& value) {
    uint64_t parsed = 0;
    if (std::string error = parse_integer(text, min, max, "milliseconds", parsed); !error.empty()) {
        return error;
    }
    value = static_cast<uint32_t>(parsed);
    return "";
}

std::string parse_ms_fraction(const std::string& text, uint32_t max_ms, uint64_t& ns) {
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    auto digits = [](const std::string& part) {
        for (char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    };
    // Ten whole digits times 1000000 stay far below the 64-bit limit. "5." and ".5" are both
    // refused.
    bool ok = !whole.empty() && whole.size() <= 10 && digits(whole) && digits(fraction) &&
              fraction.size() <= 6 && (dot == std::string::npos || !fraction.empty());
    uint64_t value = 0;
    if (ok) {
        value = std::stoull(whole) * 1000000u;
        // Padding to six digits turns the fraction into nanoseconds without floating point:
        // "0.0868" gives "086800", so 86800 ns.
        std::string padded = fraction + std::string(6 - fraction.size(), '0');
        value += std::stoull(padded);
        // Compared after the fraction is added, so "20.5" is refused when max_ms is 20.
        ok = value <= static_cast<uint64_t>(max_ms) * 1000000u;
    }
    if (!ok) {
        return refusal("milliseconds", "0", std::to_string(max_ms), text);
    }
    ns = value;
    return "";
}

} // namespace sim
