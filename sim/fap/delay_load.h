// The emulator (Unicorn) and the disassembler (Capstone) are loaded when a package run first
// needs them, not when flipsim starts: relocating libunicorn alone costs every start several
// milliseconds, and most runs are host-build runs that never touch an emulated core. The uc_*
// and cs_* functions the package runner calls are defined in delay_load.cpp, each forwarding to
// the library's own, so no call site knows the libraries are loaded late.
#pragma once

#include <string>

namespace sim::fap {

// Loads both libraries and finds every function of theirs the package runner calls, the first
// time any thread asks (later calls give the same answer). "" or the one line that says why a
// package cannot run: the library that did not load (or the function it lacks) and the
// loader's own words.
const std::string& load_engines();

} // namespace sim::fap
