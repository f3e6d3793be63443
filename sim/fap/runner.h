// A package run as flipsim does it: load the file as the device's loader would, start its
// entry function on the app's thread (each start from a fresh image), and at the end report each
// guest thread's stack and, with --stats, the counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::fap {

// Loads and places the package; returns "" or the one-line reason it is refused (a file that
// is not a regular one or is larger than the limit among them, before it is read). With count,
// guest instructions are counted per entry point (slower); with cpu_clock, each one advances
// the simulated clock by a cycle of the core.
std::string load(const std::string& file, bool count, bool cpu_clock = false);

// The app's entry function for the runner: one start of the package on the calling thread,
// from a fresh copy of its image with an empty guest heap and empty handle and callback tables.
int32_t run_entry(void* unused);

// The name in the loaded package's manifest.
std::string display_name();

// The loaded package's function of that name (Thumb address), 0 when it has none.
uint32_t function_address(const std::string& name);

// The package loaded last.
struct Package;
const Package& loaded_package();

// Writes the lcov tracefile of the loaded package's lines that ran (coverage::enable() before
// the run); "" or the error.
std::string write_coverage(const std::string& file);

// Each guest thread's peak stack use against its budget, one line each.
std::string stack_report();

// Writes the counts and stacks as JSON; returns "" or the error.
std::string write_stats(const std::string& file);

} // namespace sim::fap
