// A device's entries share its engines, and each still runs as on an engine of its own: an
// entry finds the registers it does not set (r4-r12, the flags, the FPU's) as its context's
// last entry at its depth left them, whatever other contexts ran on the engine meanwhile, and a
// context's first entry finds a fresh engine's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/fap/core.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/runner.h"

namespace {

// Guest code on the heap; its Thumb address.
uint32_t guest_code(const uint16_t* code, size_t halfwords) {
    uint32_t at = sim::fap::heap_alloc(static_cast<uint32_t>(halfwords * 2));
    std::memcpy(sim::fap::host_span(at, static_cast<uint32_t>(halfwords * 2)), code, halfwords * 2);
    return at | 1u;
}

TEST(EnginePool, AnEntryFindsTheRegistersItsContextLeftWhateverRanOnTheEngineMeanwhile) {
    sim::Device device;
    sim::DeviceScope scope(device);
    sim::sched::enter();
    ASSERT_EQ(sim::fap::load(std::string(FAP_DIR) + "/vellano.fap", false), "")
        << "make fap builds dist/vellano.fap";
    const uint16_t set_code[] = {0x4684, 0x4770}; // mov r12, r0; bx lr
    const uint16_t get_code[] = {0x4660, 0x4770}; // mov r0, r12; bx lr
    const uint32_t set = guest_code(set_code, 2);
    const uint32_t get = guest_code(get_code, 2);
    const uint64_t before = sim::fap::engines_opened();

    uint32_t mine = 0x1111;
    sim::fap::enter_guest(set, &mine, 1);
    uint32_t theirs_seen = 0;
    uint32_t fresh_seen = 0xFFFF;
    sim::sched::Thread other;
    other.start("other", [&] {
        uint32_t theirs = 0x2222;
        sim::fap::enter_guest(set, &theirs, 1);
        theirs_seen = sim::fap::enter_guest(get, nullptr, 0);
    });
    other.join();
    sim::sched::Thread first;
    first.start("first", [&] { fresh_seen = sim::fap::enter_guest(get, nullptr, 0); });
    first.join();

    EXPECT_EQ(sim::fap::enter_guest(get, nullptr, 0), 0x1111u);
    EXPECT_EQ(theirs_seen, 0x2222u);
    EXPECT_EQ(fresh_seen, 0u) << "a context's first entry sees a fresh engine's r12";
    EXPECT_EQ(sim::fap::engines_opened() - before, 1u) << "the entries did not overlap";
    sim::fap::reset_thread_cores();
    sim::fap::release_thread_stack();
    sim::sched::leave_core();
}

} // namespace
