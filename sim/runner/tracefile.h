// lcov tracefiles of line counts, read and summed: `flipsim test --coverage` adds up the
// tracefile each package run wrote into one, a test name (the package) and source at a time, so
// a line's count is the times it ran over every run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace sim {

// (test name, source file) -> line -> count.
using Tracefile = std::map<std::pair<std::string, std::string>, std::map<int, uint64_t>>;

// Adds a tracefile's TN, SF and DA records to into. Returns "" or what is wrong with it (the
// first bad line, by number).
std::string tracefile_add(const std::string& text, Tracefile& into);

// The tracefile's text: a record per test name and source, with LF and LH.
std::string tracefile_text(const Tracefile& tracefile);

} // namespace sim
