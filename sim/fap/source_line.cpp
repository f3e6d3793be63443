// Source lines from DWARF (see source_line.h). The debug file is a relocatable object whose
// .text starts at 0 and whose REL relocations keep their addends in place, so the unrelocated
// addresses in .debug_aranges and .debug_line are the offsets into .text that the caller has.
#include "sim/fap/source_line.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::fap {
namespace {

// The line whose rows cover `offset` in one compilation unit: the last row at or below it
// that does not end a sequence, provided the sequence goes on past it.
Dwarf_Line* covering_line(Dwarf_Die* cu, Dwarf_Addr offset) {
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(cu, &lines, &count) != 0) {
        return nullptr;
    }
    for (size_t i = 0; i + 1 < count; ++i) {
        Dwarf_Line* line = dwarf_onesrcline(lines, i);
        Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
        bool end = false;
        Dwarf_Addr start = 0;
        Dwarf_Addr stop = 0;
        if (dwarf_lineendsequence(line, &end) != 0 || end || dwarf_lineaddr(line, &start) != 0 ||
            dwarf_lineaddr(following, &stop) != 0) {
            continue;
        }
        if (start <= offset && offset < stop) {
            return line;
        }
    }
    return nullptr;
}

} // namespace

std::string source_line(const std::string& debug_file, uint32_t offset) {
    // Non-blocking and regular files only: a FIFO or a device in its place is not read.
    int fd = open(debug_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return "";
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return "";
    }
    std::string where;
    if (Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ); dwarf != nullptr) {
        Dwarf_Die cu;
        Dwarf_Line* line = nullptr;
        if (dwarf_addrdie(dwarf, offset, &cu) != nullptr) {
            line = covering_line(&cu, offset);
        }
        // Without a usable .debug_aranges, every unit's table is searched.
        Dwarf_Off at = 0;
        Dwarf_Off next = 0;
        size_t header = 0;
        while (line == nullptr &&
               dwarf_nextcu(dwarf, at, &next, &header, nullptr, nullptr, nullptr) == 0) {
            if (dwarf_offdie(dwarf, at + header, &cu) != nullptr) {
                line = covering_line(&cu, offset);
            }
            at = next;
        }
        int number = 0;
        const char* file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        if (file != nullptr && dwarf_lineno(line, &number) == 0 && number > 0) {
            where = std::string(file) + ":" + std::to_string(number);
        }
        dwarf_end(dwarf);
    }
    close(fd);
    return where;
}

} // namespace sim::fap
