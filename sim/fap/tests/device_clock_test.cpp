// The instruction clock of a core is its own device's: guest code running in a device of its
// own (not the one its thread started with) is preempted when that device's interrupt falls
// due, in the middle of a long entry, not after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/fap/core.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/runner.h"

namespace {

TEST(DeviceClock, AnInterruptPreemptsGuestCodeOnItsOwnDevicesClock) {
    sim::Device device;
    sim::DeviceScope scope(device);
    sim::sched::enter();
    ASSERT_EQ(sim::fap::load(std::string(FAP_DIR) + "/vellano.fap", false, true), "")
        << "make fap builds dist/vellano.fap";
    // subs r0, #1; bne .-2; bx lr: 2 cycles a turn, 20 ms of the device's time in all.
    const uint16_t countdown[] = {0x3801, 0xD1FD, 0x4770, 0xBF00};
    uint32_t loop = sim::fap::heap_alloc(sizeof countdown);
    std::memcpy(sim::fap::host_span(loop, sizeof countdown), countdown, sizeof countdown);
    uint64_t start = sim::sched::now_ns();
    uint64_t ran_at = 0;
    sim::sched::at(start + 1'000'000, [&] { ran_at = sim::sched::now_ns(); });
    uint32_t turns = 640'000;
    sim::fap::enter_guest(loop | 1u, &turns, 1);
    uint64_t end = sim::sched::now_ns();
    EXPECT_GE(end - start, 19'000'000u);
    ASSERT_NE(ran_at, 0u);
    EXPECT_LT(ran_at - start, 2'000'000u) << "the interrupt waited for the entry's end";
    sim::fap::reset_thread_cores();
    sim::fap::release_thread_stack();
    sim::sched::leave_core();
}

} // namespace
