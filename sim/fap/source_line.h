// The source file and line of an address in a package's debug file, read from its DWARF line
// table with libdw, so that a fault report names file:line on a machine without the cross
// toolchain.
#pragma once

#include <cstdint>
#include <string>

namespace sim::fap {

// "FILE:LINE" for `offset` into .text of `debug_file` (the unrelocated link, .text at 0), or ""
// when the file cannot be read, is not a regular file, or has no line for that address.
std::string source_line(const std::string& debug_file, uint32_t offset);

} // namespace sim::fap
