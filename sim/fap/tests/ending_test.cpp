// A device's ending reaches its guest code from outside: guest code that never returns is
// stopped in its engine and its context unwinds, and an ending thrown inside a firmware call
// comes out of the core to the caller of the guest entry, all in this process. The test's own
// exception stands for the device's ending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim/core/device_object.h"
#include "sim/fap/core.h"
#include "sim/fap/core_hooks.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/runner.h"

namespace {

struct Ended {};

[[noreturn]] void throw_ended() {
    throw Ended{};
}

// Guest code in the package's heap: Thumb halfwords, the Thumb address.
uint32_t guest_code(const uint16_t* code, size_t halfwords) {
    uint32_t at = sim::fap::heap_alloc(static_cast<uint32_t>(2 * halfwords));
    std::memcpy(sim::fap::host_span(at, static_cast<uint32_t>(2 * halfwords)), code, 2 * halfwords);
    return at | 1u;
}

// Blocks the engine starts on the test device's cores: spinning at a branch to itself, it
// starts the branch's block again each time round.
std::atomic<uint64_t> blocks_started{0};

void count_block(uc_engine*, uint64_t, uint32_t, void*) {
    blocks_started.fetch_add(1);
}

void hook_blocks(uc_engine* uc) {
    uc_hook hook;
    ASSERT_EQ(
        uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(count_block), nullptr, 1, 0),
        UC_ERR_OK);
}

// A device with Vellano's package loaded and the test's ending as its way out of a context.
class Ending : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sim::fap::load(std::string(FAP_DIR) + "/vellano.fap", false), "")
            << "make fap builds dist/vellano.fap";
        sim::fap::set_guest_unwind(throw_ended);
    }
    void TearDown() override { sim::fap::release_thread_stack(); }

    sim::Device device_;
    sim::DeviceScope scope_{device_};
};

TEST_F(Ending, GuestCodeThatNeverReturnsIsStoppedAndItsContextUnwinds) {
    // In the heap, outside the package's code: the core spins on it.
    const uint16_t forever[] = {0xE7FE, 0xBF00}; // b .
    uint32_t loop = guest_code(forever, 2);
    sim::fap::core_hooks().core_made[1] = hook_blocks;
    blocks_started = 0;
    std::atomic<int> outcome{0}; // 1 returned, 2 unwound
    std::thread guest(sim::with_device([&] {
        try {
            sim::fap::enter_guest(loop, nullptr, 0);
            outcome = 1;
        } catch (const Ended&) {
            outcome = 2;
        }
        sim::fap::release_thread_stack();
    }));
    // The loop runs in its engine, round and round, before the device ends.
    while (blocks_started.load() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(sim::fap::guests_ended());
    sim::fap::end_guests();
    guest.join();
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_TRUE(sim::fap::guests_ended());
    // No guest code starts after the ending: a new entry unwinds at once.
    const uint16_t returns[] = {0x4770, 0xBF00}; // bx lr
    EXPECT_THROW(sim::fap::enter_guest(guest_code(returns, 2), nullptr, 0), Ended);
}

// The firmware function behind the stub the guest calls ends the device.
void ending_call(sim::fap::Call&) {
    throw Ended{};
}

TEST_F(Ending, AnEndingInAFirmwareCallComesOutOfTheEntryAndTheCoreRunsOn) {
    sim::fap::CoreSettings settings;
    settings.package = &sim::fap::loaded_package();
    settings.stubs = {ending_call};
    settings.names = {"ending_call"};
    sim::fap::configure_cores(settings);
    sim::fap::reset_thread_cores();
    // push {lr}; ldr r3, [pc, #4]; blx r3; pop {pc}; the stub's address (Thumb).
    const uint32_t stub = sim::fap::STUB_BASE | 1u;
    const uint16_t calls[] = {0xB500,
                              0x4B01,
                              0x4798,
                              0xBD00,
                              static_cast<uint16_t>(stub),
                              static_cast<uint16_t>(stub >> 16)};
    EXPECT_THROW(sim::fap::enter_guest(guest_code(calls, 6), nullptr, 0), Ended);
    // The entry was left whole: the next one runs on the same core and stack.
    const uint16_t countdown[] = {0x3801, 0xD1FD, 0x4770, 0xBF00}; // subs r0, #1; bne; bx lr
    uint32_t n = 1000;
    EXPECT_EQ(sim::fap::enter_guest(guest_code(countdown, 4), &n, 1), 0u);
}

// The spin package's entry is "b entry". Alone, the core starts that block once, waits there
// for the device's ending without running it again, and then stops and unwinds as a spinning
// core does. Under the instruction clock (each turn is a cycle), and with a debugger that may
// step or stop there (unless it says it will not), it spins as before.
TEST(SelfBranch, GuestCodeAtABranchToItselfWaitsForTheStopWithoutRunning) {
    struct Case {
        const char* name;
        bool cpu_clock;
        bool debugger;
        bool (*may_idle)();
        bool waits;
    };
    const Case cases[] = {
        {"alone", false, false, nullptr, true},
        {"instruction clock", true, false, nullptr, false},
        {"a debugger that does not say", false, true, nullptr, false},
        {"a debugger that wants the instruction", false, true, [] { return false; }, false},
        {"a debugger that lets it run", false, true, [] { return true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Device device;
        sim::DeviceScope scope(device);
        ASSERT_EQ(sim::fap::load(std::string(FIXTURE_DIR) + "/spin.fap", false, c.cpu_clock), "");
        sim::fap::set_guest_unwind(throw_ended);
        sim::fap::core_hooks().core_made[1] = hook_blocks;
        sim::fap::core_hooks().moves_pc = c.debugger;
        sim::fap::core_hooks().may_idle = c.may_idle;
        blocks_started = 0;
        std::atomic<int> outcome{0}; // 1 returned, 2 unwound
        std::thread guest(sim::with_device([&] {
            try {
                sim::fap::enter_guest(sim::fap::loaded_package().entry, nullptr, 0);
                outcome = 1;
            } catch (const Ended&) {
                outcome = 2;
            }
            sim::fap::release_thread_stack();
        }));
        if (c.waits) {
            while (blocks_started.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Time for a spinning core to go round the loop many thousand times.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(blocks_started.load(), 1u);
        } else {
            // Round the loop again: a core that waited would stay at one block for ever.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (blocks_started.load() < 2 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_GE(blocks_started.load(), 2u);
        }
        sim::fap::end_guests();
        guest.join();
        EXPECT_EQ(outcome.load(), 2);
        if (c.waits) {
            EXPECT_EQ(blocks_started.load(), 1u);
        }
    }
}

} // namespace
