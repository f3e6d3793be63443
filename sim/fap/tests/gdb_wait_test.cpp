// The first guest entry under --gdb-wait, in process: it holds until a debugger has come, and a
// debugger that came and went before the entry (a client that only read the server's files)
// has come: the entry runs on, as after a detach, instead of waiting out the attach wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sim/core/device_object.h"
#include "sim/fap/core.h"
#include "sim/fap/gdb_target.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/runner.h"

namespace {

std::atomic<int> waited_out{0};

void no_debugger(uint32_t) {
    ++waited_out;
}

TEST(GdbWait, ADebuggerThatCameAndWentBeforeTheFirstEntryLetsItRun) {
    sim::Device device;
    sim::DeviceScope scope(device);
    ASSERT_EQ(sim::fap::load(std::string(FAP_DIR) + "/vellano.fap", false), "")
        << "make fap builds dist/vellano.fap";
    // Held, the entry would wait out the 200 ms and call no_debugger.
    sim::fap::gdb::enable(true, 200, no_debugger);
    sim::fap::gdb::set_attached(true);
    sim::fap::gdb::session().detach();
    const uint16_t code[] = {0x2007, 0x4770}; // movs r0, #7; bx lr
    uint32_t at = sim::fap::heap_alloc(sizeof code);
    std::memcpy(sim::fap::host_span(at, sizeof code), code, sizeof code);
    EXPECT_EQ(sim::fap::enter_guest(at | 1u, nullptr, 0), 7u);
    EXPECT_EQ(waited_out.load(), 0);
    sim::fap::release_thread_stack();
}

} // namespace
