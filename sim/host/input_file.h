// Reading a file the runner takes as input (a script, the bytes for uart-file, a package and
// its debug file, a golden screenshot, a scenario): only a regular file, and only up to a size
// limit, so that a folder, a FIFO, a device such as /dev/zero or a runaway file is refused at
// once with a message saying why, instead of waited on or read for ever. The reading twin of
// the output helper (output_file.h).
#pragma once

#include <cstddef>
#include <string>

#include "sim/host/printable.h"

namespace sim {

// The largest input file the runner reads.
constexpr size_t INPUT_FILE_LIMIT = 16u << 20;

// Reads the whole file into bytes. Returns "" or "cannot read '<path>': <why>" (not found, a
// folder, not a regular file, larger than the limit, a read error).
std::string read_input_file(const std::string& path, std::string& bytes,
                            size_t limit = INPUT_FILE_LIMIT);

// Opens the file as read_input_file does, without waiting (a FIFO is refused, not waited on),
// for a reader that wants the descriptor (the caller closes it). Returns it, or -1 with error
// set as read_input_file would.
int open_input_file(const std::string& path, std::string& error, size_t limit = INPUT_FILE_LIMIT);

// Checks the file as read_input_file would, without keeping its bytes.
std::string check_input_file(const std::string& path, size_t limit = INPUT_FILE_LIMIT);

} // namespace sim
