// printf-style formatting into a std::string, for the firmware's string and log functions.
#pragma once

#include <cstdarg>
#include <string>

namespace sim {

// Formats with the C library's rules; a format error gives an empty string.
std::string vformat(const char* format, va_list args);

} // namespace sim
