// A GDB remote serial protocol server for the package run (flipsim --gdb): one debugger at a
// time, on a loopback TCP port or a Unix socket, serving the emulated cores of gdb_target.
#pragma once

#include <string>

#include "sim/fap/package.h"

namespace sim::fap::gdb {

// Listens at where: "PORT" (127.0.0.1; 0 picks a free port) or "unix:PATH". package_file is the
// package as loaded (its sections are read again to tell the debugger where each was placed).
// Returns "" or the error; on success attach holds the command line that attaches to it and
// fallback the add-symbol-file line that places the package by hand.
std::string serve(const std::string& where, const std::string& package_file, const Package& package,
                  std::string& attach, std::string& fallback);

// Checks a --gdb value without opening anything; "" or the problem.
std::string check_address(const std::string& where);

// The run ends with this exit status: a debugger attached is told so before the process ends.
void run_ended(int status);

} // namespace sim::fap::gdb
