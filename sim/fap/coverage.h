// Line coverage of the package: which of its guest code ran, mapped to its source lines through
// the DWARF line table of its .debug file, written as an lcov tracefile (lcov and genhtml read
// it). Recording adds a block hook to every core, so it is only switched on when asked for.
#pragma once

#include <cstdint>
#include <string>

namespace sim::fap::coverage {

// Records the guest blocks every core made from now on runs.
void enable();
bool enabled();

// Forgets what ran (another package is about to be loaded).
void reset();

// Writes the tracefile: test_name as its TN, the lines of the package whose .text was placed at
// text_base (text_size bytes) as debug_file's line table gives them, each with how often it
// ran. Returns "" or the error naming the file (written as the run's other outputs are).
std::string write(const std::string& file, const std::string& test_name,
                  const std::string& debug_file, uint32_t text_base, uint32_t text_size);

} // namespace sim::fap::coverage
