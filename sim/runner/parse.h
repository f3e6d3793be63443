// The one parser for numbers in options and script commands: whole numbers (decimal, or hex
// with 0x), real numbers and durations, each checked against its range, with one message
// shape for every refusal: "expected <what> from <min> to <max>, not '<text>'".
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// A whole number from min to max; "0x" takes hex digits. Returns "" or the message.
std::string parse_integer(const std::string& text, uint64_t min, uint64_t max, const char* what,
                          uint64_t& value);

// A finite real number from min to max. Returns "" or the message.
std::string parse_real(const std::string& text, double min, double max, const char* what,
                       double& value);

// Milliseconds, a whole number from min to max. Returns "" or the message.
std::string parse_ms(const std::string& text, uint32_t min, uint32_t max, uint32_t& value);

// Milliseconds with up to six decimals ("0.0868"), from 0 to max_ms, as nanoseconds exactly.
// Returns "" or the message.
std::string parse_ms_fraction(const std::string& text, uint32_t max_ms, uint64_t& ns);

} // namespace sim
