// The firmware's page as a file a debugger loads like a shared library: a symbol for each
// import stub, named after the firmware function it calls, "firmware" at the return point the
// firmware enters guest code through (the end of every backtrace), and their frame information.
// The server lists it as the one library of the target, so a debugger that has the package as
// its file and one that took the server's copy name the same frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::fap::gdb {

// An ARM ELF file whose one allocated section, .text, spans the firmware's page linked at
// address 0 (the debugger relocates it to STUB_BASE). e_flags is the package's, so that the
// debugger takes both for the same ABI. Returns "" or the error.
std::string firmware_elf(uint32_t e_flags, std::vector<char>& out);

} // namespace sim::fap::gdb
