// Line coverage (see coverage.h). The block hook counts each executed translation block by its
// start and size (the same start may be translated again with another length, and each length
// covers only its own bytes); at the end the counts are spread over the blocks' bytes, so each
// byte has the times its instruction ran, and each line-table row takes the largest count among
// the bytes it covers: a line that runs once per call has the call count however many blocks
// hold it. A line is executable when some row names it. Only the app's own sources are kept:
// those in the folder of the package's compilation units, outside any tests folder (not the
// firmware headers, the C library's or the compiler's).
#include "sim/fap/coverage.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/fap/core_hooks.h"
#include "sim/fap/guest_memory.h"
#include "sim/host/input_file.h"
#include "sim/host/output_file.h"
#include "sim/runner/tracefile.h"

namespace sim::fap::coverage {
namespace {

// Written at exit, when the run's deadline may have passed: a FIFO's reader gets this long.
constexpr uint32_t WAIT_MS = 1000;
// A debug file's DWARF is several times its package's size: this is well above any of them.
constexpr size_t DEBUG_FILE_LIMIT = 64u << 20;

struct Recorder {
    std::mutex mutex;
    // Executions by start << 32 | size.
    std::unordered_map<uint64_t, uint64_t> blocks;
    bool enabled = false;
};

Recorder& recorder() {
    return device_part<Recorder>();
}

void block_hook(uc_engine*, uint64_t address, uint32_t size, void*) {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    ++r.blocks[(address << 32) | size];
}

// Unicorn takes the end of a hook's range as inclusive, hence the - 1. The sum is made in 64 bits
// so that it cannot wrap at the top of the 32-bit address space. Blocks that start outside the
// image, such as import stubs, are not counted.
void core_made(uc_engine* uc) {
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), nullptr, IMAGE_BASE,
                uint64_t{IMAGE_BASE} + IMAGE_MAX - 1);
}

// One line-table row for the bytes from start up to, but not including, end. write() uses these
// addresses directly as offsets into .text.
struct Row {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string file;
    int line = 0;
};

// Whether each source file named in the line table is on this machine, looked up once.
struct KnownSources {
    std::map<std::string, bool> present;
};

bool present(const char* file) {
    std::map<std::string, bool>& known = device_part<KnownSources>().present;
    auto [at, added] = known.emplace(file, false);
    if (added) {
        struct stat info;
        at->second = file[0] == '/' && stat(file, &info) == 0 && S_ISREG(info.st_mode);
    }
    return at->second;
}

// The folder holding every compilation unit's own source (the app's folder).
std::string common_folder(const std::vector<std::string>& sources) {
    std::string common;
    for (const std::string& source : sources) {
        std::string folder = source.substr(0, source.find_last_of('/') + 1);
        if (common.empty()) {
            common = folder;
            continue;
        }
        size_t same = 0;
        while (same < common.size() && same < folder.size() && common[same] == folder[same]) {
            ++same;
        }
        common = common.substr(0, common.find_last_of('/', same == 0 ? 0 : same - 1) + 1);
    }
    return common;
}

// Whether a source is the app's own: under its folder and not in a tests folder there.
bool app_source(const std::string& file, const std::string& folder) {
    return !folder.empty() && folder != "/" && file.rfind(folder, 0) == 0 &&
           file.find("/tests/", folder.size() - 1) == std::string::npos;
}

std::string read_rows(const std::string& debug_file, std::vector<Row>& rows) {
    // Refused, not waited on, when it is a FIFO or anything else but a regular file.
    std::string error;
    int fd = open_input_file(debug_file, error, DEBUG_FILE_LIMIT);
    if (fd < 0) {
        return error;
    }
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
        close(fd);
        return "'" + debug_file + "' has no DWARF line table (" + dwarf_errmsg(-1) + ")";
    }
    std::vector<std::string> units;
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    size_t header = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu{};
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr &&
            dwarf_getsrclines(&cu, &lines, &count) == 0) {
            for (size_t i = 0; i + 1 < count; ++i) {
                Dwarf_Line* line = dwarf_onesrcline(lines, i);
                Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
                bool end = false;
                dwarf_lineendsequence(line, &end);
                Dwarf_Addr start = 0;
                Dwarf_Addr stop = 0;
                int number = 0;
                const char* file = dwarf_linesrc(line, nullptr, nullptr);
                // A row with no code of its own (the next one starts at the same address) and
                // sources that are not on this machine (the C library's) are not reported.
                if (end || file == nullptr || dwarf_lineaddr(line, &start) != 0 ||
                    dwarf_lineaddr(following, &stop) != 0 || stop <= start ||
                    dwarf_lineno(line, &number) != 0 || number <= 0 || !present(file)) {
                    continue;
                }
                rows.push_back(
                    {static_cast<uint32_t>(start), static_cast<uint32_t>(stop), file, number});
            }
        }
        if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr) {
            if (const char* name = dwarf_diename(&cu); name != nullptr && name[0] == '/') {
                units.push_back(name);
            }
        }
        offset = next;
    }
    dwarf_end(dwarf);
    close(fd);
    std::string folder = common_folder(units);
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& row) { return !app_source(row.file, folder); }),
               rows.end());
    return "";
}

} // namespace

// Only cores made after this call get the hook, so it has to come before the first core is made.
void enable() {
    recorder().enabled = true;
    core_hooks().core_made[1] = core_made;
}

bool enabled() {
    return recorder().enabled;
}

// Drops the counts but leaves recording on: the hooks already in the cores go on filling the empty
// map.
void reset() {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    r.blocks.clear();
}

std::string write(const std::string& file, const std::string& test_name,
                  const std::string& debug_file, uint32_t text_base, uint32_t text_size) {
    if (debug_file.empty()) {
        return "--coverage needs the package's .debug file beside it";
    }
    std::vector<Row> rows;
    if (std::string error = read_rows(debug_file, rows); !error.empty()) {
        return error;
    }
    // How often each byte of .text ran.
    std::vector<uint64_t> ran(text_size, 0);
    {
        Recorder& r = recorder();
        std::lock_guard lock(r.mutex);
        for (const auto& [key, count] : r.blocks) {
            auto address = static_cast<uint32_t>(key >> 32);
            auto size = static_cast<uint32_t>(key);
            if (address < text_base) {
                continue;
            }
            for (uint32_t at = address - text_base;
                 at < text_size && at < address - text_base + size; ++at) {
                ran[at] += count;
            }
        }
    }
    Tracefile lines;
    for (const Row& row : rows) {
        uint64_t count = 0;
        for (uint32_t at = row.start; at < row.end && at < text_size; ++at) {
            count = std::max(count, ran[at]);
        }
        uint64_t& line = lines[{test_name, row.file}][row.line];
        line = std::max(line, count);
    }
    std::string out = tracefile_text(lines);
    OutputFile output;
    std::string error = output.open(file, false, WAIT_MS);
    if (error.empty()) {
        error = output.begin();
    }
    if (error.empty()) {
        error = output.write(out);
    }
    std::string closing = output.close();
    return error.empty() ? closing : error;
}

} // namespace sim::fap::coverage
