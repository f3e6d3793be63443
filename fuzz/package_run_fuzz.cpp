// Fuzz target for the package runner: each input is a recipe of byte changes to one of the
// real packages (dist/vellano.fap or dist/corvash.fap), and the changed copy is run by
// flipsim, headless, with a short script that drives the app. Whatever the changed code then
// does, flipsim must end on its own, by the run's --timeout at the latest, with one of its
// statuses (0 clean, 1 refused, 3 fault report, 4 timeout, 5 audit); a signal or a run
// that outlives the timeout is a failure, reported by aborting.
//
// The run is a child process, so libFuzzer's coverage does not see into it: the search is by
// mutation alone. Recipe: byte 0 picks the package (bit 0) and whether the changes fall in
// .text only (bit 1) or anywhere in the file; then each 3 bytes are an offset (16-bit, taken
// modulo the area's size) and a mask XORed in there (0 means 0xff).
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace {

// How long past the run's own --timeout the child may take to exit.
constexpr int GRACE_MS = 15000;
// The script's run takes about 115 ms of the device's time, and the deadline is on that clock:
// a run that moves ends by itself well before it. A mutant that hangs (guest code that never
// returns, a wait that never ends) costs the whole timeout and the watchdog's grace of host time.
constexpr int RUN_TIMEOUT_MS = test_support::scaled_ms(250);

struct Original {
    std::vector<uint8_t> bytes;
    size_t text_offset = 0;
    size_t text_size = 0;
};

Original read_package(const char* app) {
    Original o;
    std::ifstream in(std::string(FAP_DIR) + "/" + app + ".fap", std::ios::binary);
    o.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (o.bytes.size() < sizeof(Elf32_Ehdr)) {
        std::fprintf(stderr, "%s/%s.fap is missing: make fap builds it\n", FAP_DIR, app);
        std::abort();
    }
    Elf32_Ehdr header;
    std::memcpy(&header, o.bytes.data(), sizeof header);
    auto section = [&](unsigned i) {
        Elf32_Shdr s;
        std::memcpy(&s, o.bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    Elf32_Shdr names = section(header.e_shstrndx);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf32_Shdr s = section(i);
        if (std::strcmp(reinterpret_cast<const char*>(o.bytes.data() + names.sh_offset + s.sh_name),
                        ".text") == 0) {
            o.text_offset = s.sh_offset;
            o.text_size = s.sh_size;
        }
    }
    return o;
}

const Original& original(int which) {
    static const Original packages[2] = {read_package("vellano"), read_package("corvash")};
    return packages[which];
}

// Under $TMPDIR, removed when the program ends.
const std::string& scratch() {
    static const std::string dir = test_support::make_temp_dir("fuzz-package-run");
    return dir;
}

// Runs flipsim on the file; returns its exit status, aborting on a signal or a hang.
int run(const std::string& package, int which) {
    test_support::ChildRun bounded; // its outputs to /dev/null
    bounded.bound_ms = RUN_TIMEOUT_MS + GRACE_MS;
    int status = test_support::run_child(
        {FLIPSIM_PATH, which == 0 ? "vellano" : "corvash", "--headless", "--fap", package,
         "--timeout", std::to_string(RUN_TIMEOUT_MS), "--storage", scratch() + "/sd", "-e",
         which == 0 ? "pwm C1 40; pwm C0 60; wait 100; key ok; key right; key back"
                    : "uart \"hello\\r\"; wait 100; key ok; key down; key back"},
        bounded);
    // flipsim's own statuses are all below 124.
    if (status < 0) {
        std::fprintf(stderr, "cannot start " FLIPSIM_PATH "\n");
        std::abort();
    }
    if (status == 124) {
        std::fprintf(stderr, "flipsim did not end by its --timeout: %s\n", package.c_str());
        std::abort();
    }
    if (status > 128) {
        std::fprintf(stderr, "flipsim ended by signal %d: %s\n", status - 128, package.c_str());
        std::abort();
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    int which = data[0] & 1;
    bool text_only = (data[0] & 2) != 0;
    const Original& o = original(which);
    std::vector<uint8_t> bytes = o.bytes;
    size_t area_start = text_only ? o.text_offset : 0;
    size_t area_size = text_only ? o.text_size : bytes.size();
    for (size_t i = 1; i + 3 <= size && area_size > 0; i += 3) {
        size_t offset = (size_t{data[i]} | size_t{data[i + 1]} << 8) % area_size;
        uint8_t mask = data[i + 2] == 0 ? 0xFF : data[i + 2];
        bytes[area_start + offset] ^= mask;
    }
    // A package runs as its file's base name: the copy keeps the app's.
    std::string package = scratch() + (which == 0 ? "/vellano.fap" : "/corvash.fap");
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    int status = run(package, which);
    if (status != 0 && status != 1 && status != 3 && status != 4 && status != 5) {
        std::fprintf(stderr, "flipsim ended with status %d: %s\n", status, package.c_str());
        std::abort();
    }
    return 0;
}
