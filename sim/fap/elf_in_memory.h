// ELF files made and changed with libelf, as bytes: libelf writes through a file descriptor,
// and these give it one in memory (a memfd), so that the files the debugger is given are made
// here and written to disk by their caller, as new files it owns.
#pragma once

#include <libelf.h>

#include <functional>
#include <string>
#include <vector>

namespace sim::fap {

// A new ELF file from build (which adds the header, sections and their data to an empty
// ELF_C_WRITE handle; libelf lays it out). Returns "" or the error.
std::string make_elf(std::vector<char>& out, const std::function<std::string(Elf*)>& build);

// Changes an ELF file in place: edit gets a read-write handle on a copy of bytes, whose layout
// libelf keeps (ELF_F_LAYOUT), and marks what it changes dirty. Returns "" or the error.
std::string edit_elf(std::vector<char>& bytes, const std::function<std::string(Elf*)>& edit);

} // namespace sim::fap
