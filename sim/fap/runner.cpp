// The package run (see runner.h): the one place that knows the loaded package.
#include "sim/fap/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/fap/bridge.h"
#include "sim/fap/core.h"
#include "sim/fap/coverage.h"
#include "sim/fap/delay_load.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/package.h"
#include "sim/host/input_file.h"
#include "sim/host/output_file.h"

namespace sim::fap {
namespace {

// Written at exit, when the run's deadline may have passed: a FIFO's reader gets this long.
constexpr uint32_t STATS_WAIT_MS = 1000;

// What a load leaves for the functions below: the entry start, the name and address lookups and
// the coverage writer read it instead of taking the package as a parameter.
struct Loaded {
    Package package;
    std::string file;
    std::string debug_file;
};

Loaded& loaded() {
    return device_part<Loaded>();
}

// Turns an import's position in the export table into its address. A function gets a four-byte
// slot in the stub area: index 3 gives STUB_BASE + 12 with bit 0 set for Thumb. A data object has
// no handler and gets its own address, without that bit. The search is linear and the first entry
// of a name wins.
class ExportResolver : public ImportResolver {
  public:
    bool resolve(const std::string& name, uint32_t& address) const override {
        const std::vector<Export>& table = firmware_exports();
        for (size_t i = 0; i < table.size(); ++i) {
            if (name != table[i].name) {
                continue;
            }
            address = table[i].handler != nullptr ? (STUB_BASE + 4 * static_cast<uint32_t>(i)) | 1u
                                                  : table[i].data;
            return true;
        }
        return false;
    }
};

// Fills the stub slot of a data export, so a guest that branches to it stops with the object's
// name. The name lookup needs call.import to be an index into the same export table.
void data_called(Call& call) {
    guest_crash(call, std::string("a call to the firmware data object ") +
                          firmware_exports()[call.import].name + ", which is not a function");
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters of escape and the terminator fit in eight bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string load(const std::string& file, bool count, bool cpu_clock) {
    // A folder, a FIFO, a device or a runaway file is refused before a byte is read.
    std::string text;
    if (std::string error = read_input_file(file, text, PACKAGE_FILE_LIMIT); !error.empty()) {
        return "the package: " + error;
    }
    std::vector<uint8_t> bytes(text.begin(), text.end());
    make_bridge_tables();
    // The device's ending stops its guest code from outside, and each stopped entry unwinds its
    // context as every other context of an ended device does.
    set_guest_unwind([] { throw DeviceEnded{}; });
    add_run_end_step(end_guests);
    Loaded& l = loaded();
    ExportResolver resolver;
    if (std::string error = load_package(bytes, file, IMAGE_BASE, IMAGE_MAX, resolver, l.package);
        !error.empty()) {
        return error;
    }
    // The emulator's libraries load here, for package runs only, once the package is one the
    // device would take (a refused one costs no load); without them nothing starts.
    if (const std::string& error = load_engines(); !error.empty()) {
        return error;
    }
    l.file = file;
    std::memcpy(window() + (IMAGE_BASE - WINDOW_BASE), l.package.image.data(),
                l.package.image.size());
    set_image(l.package.text_size, static_cast<uint32_t>(l.package.image.size()));
    CoreSettings settings;
    settings.package = &l.package;
    l.debug_file.clear();
    std::string debug = file;
    if (debug.size() > 4 && debug.compare(debug.size() - 4, 4, ".fap") == 0) {
        debug.replace(debug.size() - 4, 4, ".debug");
        struct stat info;
        if (stat(debug.c_str(), &info) == 0) {
            // Coverage reads it (and names what is wrong with it); a fault's source line is
            // looked up in it only when it is a file that cannot hold the lookup up.
            l.debug_file = debug;
            if (S_ISREG(info.st_mode)) {
                settings.debug_file = debug;
            }
        }
    }
    for (const Export& e : firmware_exports()) {
        settings.stubs.push_back(e.handler != nullptr ? e.handler : data_called);
        settings.names.emplace_back(e.name);
        if (e.handler == nullptr) {
            settings.data.emplace_back(e.data, e.name);
        }
    }
    settings.stack_moves =
        scan_stack_moves(l.package.image.data(), l.package.text_size, l.package.base);
    settings.count = count;
    settings.cpu_clock = cpu_clock;
    coverage::reset();
    configure_cores(std::move(settings));
    use_guest_models();
    return "";
}

int32_t run_entry(void*) {
    const Package& p = loaded().package;
    // Every start loads the file afresh on the device: its image as the loader placed it
    // (.data's first values, .bss zero), an empty heap, no handles or callbacks of the last.
    launch_reset();
    // Overwrites whatever an earlier start wrote to its variables. The copy in the package is
    // never handed to the guest, so it keeps the initial values.
    std::memcpy(window() + (IMAGE_BASE - WINDOW_BASE), p.image.data(), p.image.size());
    // The manifest's stack size becomes the budget of the calling thread, held until the entry
    // function returns.
    set_thread_stack(current_thread_name(), p.manifest.stack_size);
    uint32_t argument = 0;
    auto result = static_cast<int32_t>(enter_guest(p.entry, &argument, 1));
    release_thread_stack();
    return result;
}

std::string display_name() {
    return loaded().package.manifest.name;
}

// Symbol addresses are stored even, so the Thumb bit is added here. A found address is therefore
// odd and cannot be confused with the 0 for a missing name.
uint32_t function_address(const std::string& name) {
    for (const FunctionSymbol& f : loaded().package.functions) {
        if (f.name == name) {
            return f.address | 1u;
        }
    }
    return 0;
}

const Package& loaded_package() {
    return loaded().package;
}

std::string write_coverage(const std::string& file) {
    const Loaded& l = loaded();
    // The test name lcov keeps: the package's file name without folder and extension.
    std::string name = l.file.substr(l.file.find_last_of('/') + 1);
    // Cuts at the first dot, then replaces what is not a letter or digit: dist/my-app.v2.fap
    // becomes my_app.
    name = name.substr(0, name.find('.'));
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return coverage::write(file, name, l.debug_file, l.package.base, l.package.text_size);
}

std::string stack_report() {
    // One line per thread name, as --stats counts them: several host threads run as "irq" and
    // each has its stack, the largest peak of which is the context's.
    std::vector<StackUse> named;
    // Keeps the order in which names first appear. Two "irq" stacks with peaks of 300 and 500 give
    // one line with 500 and the budget of that same stack.
    for (const StackUse& use : stack_uses()) {
        auto same = std::find_if(named.begin(), named.end(),
                                 [&](const StackUse& seen) { return seen.thread == use.thread; });
        if (same == named.end()) {
            named.push_back(use);
        } else if (use.peak > same->peak) {
            *same = use;
        }
    }
    std::string out;
    for (const StackUse& use : named) {
        out += "stack: thread \"" + use.thread + "\": peak " + std::to_string(use.peak) + " of " +
               std::to_string(use.budget) + " bytes\n";
    }
    return out;
}

// Builds the whole text in memory before opening the output.
std::string write_stats(const std::string& file) {
    std::string json = "{\"functions\": {";
    bool first = true;
    for (const FunctionStats& f : function_stats()) {
        char numbers[160];
        std::snprintf(
            numbers, sizeof numbers,
            "{\"calls\": %llu, \"instructions\": {\"min\": %llu, \"mean\": %.1f, \"max\": %llu}",
            static_cast<unsigned long long>(f.calls), static_cast<unsigned long long>(f.min),
            f.mean, static_cast<unsigned long long>(f.max));
        // The numbers leave the function's object open so that the cycles can follow; its brace is
        // added after them. The name is appended outside the fixed buffer, so its length does not
        // matter.
        json += (first ? "" : ", ") + json_string(f.name) + ": " + numbers;
        if (f.timed) {
            // With --cpu-clock: the same calls in the core's cycles (64 per microsecond).
            std::snprintf(numbers, sizeof numbers,
                          ", \"cycles\": {\"min\": %llu, \"mean\": %.1f, \"max\": %llu}",
                          static_cast<unsigned long long>(f.cycles_min), f.cycles_mean,
                          static_cast<unsigned long long>(f.cycles_max));
            json += numbers;
        }
        json += "}";
        first = false;
    }
    json += "}, \"threads\": {";
    // One entry per thread name: the largest peak of the stacks that name had.
    std::map<std::string, StackUse> threads;
    for (const StackUse& use : stack_uses()) {
        StackUse& t = threads[use.thread];
        t.budget = use.budget;
        t.peak = std::max(t.peak, use.peak);
    }
    first = true;
    // The map iterates in name order, so the output does not depend on which stack was reported
    // first.
    for (const auto& [name, use] : threads) {
        json += (first ? "" : ", ") + json_string(name) +
                ": {\"stack_budget\": " + std::to_string(use.budget) +
                ", \"stack_peak\": " + std::to_string(use.peak) + "}";
        first = false;
    }
    json += "}}\n";
    OutputFile out;
    std::string error = out.open(file, false, STATS_WAIT_MS);
    if (error.empty()) {
        error = out.begin();
    }
    if (error.empty()) {
        error = out.write(json);
    }
    // Closed even after a failed step. The first error is the one returned, and a close error
    // counts only when the earlier steps succeeded.
    std::string closing = out.close();
    return error.empty() ? closing : error;
}

} // namespace sim::fap
