// The emulator and disassembler libraries load only when a package runs: the dynamic loader's
// own account of the files it opens (LD_DEBUG=files) shows neither for a host-build run or a
// refused package and both for a package run, a library that will not load stops a package run
// with one message naming it, and the forwarders pass the runner's controls and hooks on and
// refuse any other control.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unicorn/unicorn.h>

#include "sim/fap/delay_load.h"
#include "tests/support/files.h"

namespace {

struct Outcome {
    int status; // exit status, -1 when flipsim did not exit normally
    std::string err;
};

// Runs flipsim with the environment assignments env in folder, keeping its standard error.
Outcome run(const std::string& folder, const std::string& env, const std::string& arguments) {
    std::string err_file = folder + "/stderr";
    std::string command = "cd '" + folder + "' && " + env + " " FLIPSIM_PATH " " + arguments +
                          " >/dev/null 2>'" + err_file + "'";
    int raw = std::system(command.c_str());
    Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test_support::read_file(err_file)};
    std::filesystem::remove(err_file);
    return result;
}

const std::string HOST_RUN = "vellano --headless -e 'key back' --log /dev/null";
const std::string PACKAGE_RUN =
    "'" FAP_DIR "/vellano.fap' --headless -e 'key back' --log /dev/null";

bool loaded(const std::string& loader_log, const char* library) {
    return loader_log.find(std::string("file=") + library + " [") != std::string::npos;
}

TEST(DelayLoad, OnlyAPackageRunLoadsTheEmulatorAndTheDisassembler) {
    test_support::TempDir dir("delay-load");
    // A package the loader refuses is refused before the libraries would load.
    std::ofstream(dir.path() + "/refused.fap") << "not a package\n";
    struct Case {
        const char* what;
        std::string arguments;
        bool loads;
        int status;
    };
    for (const Case& c :
         {Case{"--version", "--version", false, 0}, Case{"a host-build run", HOST_RUN, false, 0},
          Case{"a package run", PACKAGE_RUN, true, 0},
          Case{"a refused package", "refused.fap --headless -e 'key back'", false, 1}}) {
        SCOPED_TRACE(c.what);
        Outcome r = run(dir.path(), "LD_DEBUG=files", c.arguments);
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(loaded(r.err, "libunicorn.so.2"), c.loads) << r.err;
        EXPECT_EQ(loaded(r.err, "libcapstone.so.4"), c.loads) << r.err;
    }
}

// A file of the library's name that is no library, found first through LD_LIBRARY_PATH: the
// package run is refused with the loader's reason before anything starts (no screenshot), and
// a host-build run with the same environment never notices.
TEST(DelayLoad, ALibraryThatWillNotLoadStopsOnlyAPackageRunWithOneMessage) {
    for (const char* library : {"libunicorn.so.2", "libcapstone.so.4"}) {
        SCOPED_TRACE(library);
        test_support::TempDir dir("delay-load");
        std::string bogus = dir.path() + "/lib";
        std::filesystem::create_directory(bogus);
        std::ofstream(bogus + "/" + library) << "not a library\n";
        std::string env = "LD_LIBRARY_PATH='" + bogus + "'";

        Outcome refused = run(dir.path(), env, PACKAGE_RUN + " --screenshot shot.png");
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "flipsim: package runs need the " +
                                   std::string(library[3] == 'u' ? "Unicorn CPU emulator"
                                                                 : "Capstone disassembler") +
                                   " (" + library + "), which did not load: " + bogus + "/" +
                                   library + ": file too short\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/shot.png"));

        Outcome host = run(dir.path(), env, HOST_RUN);
        EXPECT_EQ(host.status, 0) << host.err;
    }
}

// In process: the runner's controls reach the engine with their arguments, a control the
// forwarder does not know is refused, and a hook reaches it.
TEST(DelayLoad, TheForwardersPassTheRunnersControlsAndHooksOn) {
    ASSERT_EQ(sim::fap::load_engines(), "");
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_exits_enable(uc), UC_ERR_OK);
    // subs r0, r0, #1; cmp r0, #5; cmp r0, #6; then zeros (movs r0, r0)
    static uint8_t page[0x1000] = {0x40, 0x1e, 0x05, 0x28, 0x06, 0x28};
    ASSERT_EQ(uc_mem_map_ptr(uc, 0x1000, sizeof page, UC_PROT_ALL, page), UC_ERR_OK);
    int mode = 0;
    EXPECT_EQ(uc_ctl_get_mode(uc, &mode), UC_ERR_ARG);
    EXPECT_STREQ(uc_strerror(UC_ERR_ARG), "Invalid argument (UC_ERR_ARG)");

    // A code hook has no extra argument. (The instruction and opcode hooks, which have, are
    // accepted but never called by this library's ARM engine, so nothing here can show theirs.)
    auto step = [](uc_engine*, uint64_t, uint32_t, void* user) { ++*static_cast<int*>(user); };
    int steps = 0;
    uc_hook hook = 0;
    EXPECT_EQ(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(+step), &steps, 1, 0),
              UC_ERR_OK);
    EXPECT_EQ(uc_emu_start(uc, 0x1001, 0x1006, 0, 3), UC_ERR_OK);
    EXPECT_EQ(steps, 3);
    uc_tb tb{};
    EXPECT_EQ(uc_ctl_request_cache(uc, uint64_t{0x1001}, &tb), UC_ERR_OK);
    EXPECT_EQ(tb.pc, 0x1001u);
    EXPECT_NE(tb.size, 0u);
    EXPECT_EQ(uc_ctl_remove_cache(uc, uint64_t{0x1000}, uint64_t{0x2000}), UC_ERR_OK);
    EXPECT_EQ(uc_close(uc), UC_ERR_OK);
}

} // namespace
