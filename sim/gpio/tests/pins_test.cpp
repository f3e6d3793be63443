// The simulated pins and cycle counter as the contract states them: interrupts only while a pin
// is configured for them and has a callback, the level in the input data register before the
// callback runs, the counter's reading inside and outside interrupts, and the faults the
// firmware halts on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/gpio/control.h"

namespace {

namespace pins = sim::gpio::control;
namespace control = sim::control;

// The firmware's allocator as apps reach it (their malloc is bound to it at build time).
extern "C" void* furi_sim_malloc(size_t size);
extern "C" void furi_sim_free(void* block);

// One record per callback run, taken inside the callback so that a test can check afterwards what
// an interrupt handler would have observed.
struct Seen {
    bool in_interrupt;
    bool high;
    uint32_t counter;
};
std::vector<Seen> seen;

// The context must be the pin itself, since it is dereferenced for the port and the mask. Tests
// that pass a null pointer or a heap block depend on the callback not being run with it.
void record_callback(void* context) {
    const GpioPin* pin = static_cast<const GpioPin*>(context);
    seen.push_back({sim::in_interrupt(), (pin->port->idr & pin->pin) != 0,
                    furi_hal_cortex_timer_get(0).start});
}

// Removes the callbacks of both pins after each test, whether or not the test installed them,
// because a callback left behind would make the next installation on that pin halt the device.
// Removal must therefore accept a pin that has none.
class Pins : public ::testing::Test {
  protected:
    void SetUp() override { seen.clear(); }
    void TearDown() override {
        furi_hal_gpio_remove_int_callback(&gpio_ext_pc0);
        furi_hal_gpio_remove_int_callback(&gpio_ext_pc1);
    }
};

TEST_F(Pins, DescriptorsArePortCBitsZeroAndOne) {
    EXPECT_EQ(gpio_ext_pc0.port, gpio_ext_pc1.port);
    EXPECT_EQ(gpio_ext_pc0.pin, 1u << 0);
    EXPECT_EQ(gpio_ext_pc1.pin, 1u << 1);
}

// One way to set up a pin, with the edges that should then reach the callback.
struct Gate {
    const char* name;
    int mode; // -1: never configured
    bool callback;
    bool rising_calls;
    bool falling_calls;
};

const Gate gates[] = {
    {"Unconfigured", -1, true, false, false},
    {"BothEdgesWithoutCallback", GPIO_MODE_INTERRUPT_RISE_FALL, false, false, false},
    {"BothEdgesWithCallback", GPIO_MODE_INTERRUPT_RISE_FALL, true, true, true},
    {"PlainInput", 0, true, false, false},
    {"RisingOnly", 6, true, true, false},
    {"FallingOnly", 7, true, false, true},
};

class PinGate : public Pins, public ::testing::WithParamInterface<Gate> {};

TEST_P(PinGate, CallsBackOnlyWhenConfiguredForTheEdge) {
    const Gate& g = GetParam();
    const GpioPin* pin = &gpio_ext_pc1;
    // A negative mode skips the init call, so the row tests a callback on a pin that the test has
    // not configured.
    if (g.mode >= 0) {
        furi_hal_gpio_init(pin, static_cast<GpioMode>(g.mode), GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    }
    if (g.callback) {
        furi_hal_gpio_add_int_callback(pin, record_callback, const_cast<GpioPin*>(pin));
    }
    // The return value tells whether the callback ran. The level must follow in both cases, so the
    // rows that expect no call still check it after each edge.
    EXPECT_EQ(pins::edge(pin, true, 10), g.rising_calls);
    EXPECT_TRUE(pins::level(pin));
    EXPECT_EQ(pins::edge(pin, false, 20), g.falling_calls);
    EXPECT_FALSE(pins::level(pin));
    // Braces turn each bool into 0 or 1, so BothEdgesWithCallback expects 1 + 1 = 2 records and
    // RisingOnly expects 1 + 0 = 1.
    EXPECT_EQ(seen.size(), size_t{g.rising_calls} + size_t{g.falling_calls});
}

INSTANTIATE_TEST_SUITE_P(Table, PinGate, ::testing::ValuesIn(gates),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Pins, CallbackSeesItsLevelAndTheEdgeReadingInInterruptContext) {
    const GpioPin* pin = &gpio_ext_pc0;
    furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(pin, record_callback, const_cast<GpioPin*>(pin));
    // The ticks handed to the two edges are the largest counter value and then zero. Each must
    // come back unchanged from the timer inside the callback, even across the wrap.
    ASSERT_TRUE(pins::edge(pin, true, 0xFFFFFFFFu));
    ASSERT_TRUE(pins::edge(pin, false, 0));
    ASSERT_FALSE(pins::edge(pin, false, 5)); // no change, no edge
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].in_interrupt);
    EXPECT_TRUE(seen[0].high);
    EXPECT_EQ(seen[0].counter, 0xFFFFFFFFu);
    EXPECT_FALSE(seen[1].high);
    EXPECT_EQ(seen[1].counter, 0u);
    EXPECT_EQ(pins::interrupts(pin), 2u);
}

TEST_F(Pins, RemovedCallbackIsNotCalledAgain) {
    const GpioPin* pin = &gpio_ext_pc0;
    furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(pin, record_callback, const_cast<GpioPin*>(pin));
    // The pin stays configured for both edges, so only the missing callback can account for the
    // refusals below. The second of them raises the interrupt directly, without a level change.
    furi_hal_gpio_remove_int_callback(pin);
    EXPECT_FALSE(pins::edge(pin, true, 1));
    EXPECT_FALSE(pins::interrupt(pin, 2));
    EXPECT_TRUE(seen.empty());
}

TEST_F(Pins, InstalledCallbackIsInTheAuditUntilRemoved) {
    furi_hal_gpio_init(&gpio_ext_pc1, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                       GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_callback, nullptr);
    // The audit must hold exactly this one entry, so anything left over by other code in the
    // process would fail the comparison too.
    EXPECT_EQ(sim::audit_leaks(),
              std::vector<std::string>{"irq callback: interrupt callback on pin C1 not removed"});
    furi_hal_gpio_remove_int_callback(&gpio_ext_pc1);
    EXPECT_TRUE(sim::audit_leaks().empty());
}

TEST_F(Pins, CounterOutsideInterruptsFollowsTheClockFromItsStart) {
    // The counter is the start value plus the ticks, modulo 2^32: 0xF0000000 + 0x10000000 is
    // 0x100000000, which leaves 0.
    EXPECT_EQ(pins::counter_at(0), 0xF0000000u);
    EXPECT_EQ(pins::counter_at(0x10000000u), 0u); // the wrap, 4.19 s after boot
    // The two clock readings enclose both timer readings, which gives upper bounds that hold
    // however slow the host is. Differences are cast to 32 bits so that a wrap between the
    // readings does no harm.
    uint64_t before = pins::now_ticks();
    uint32_t first = furi_hal_cortex_timer_get(0).start;
    control::pass_ms(10);
    uint32_t second = furi_hal_cortex_timer_get(0).start;
    uint64_t after = pins::now_ticks();
    EXPECT_LE(static_cast<uint32_t>(first - pins::counter_at(before)),
              static_cast<uint32_t>(after - before));
    EXPECT_GE(static_cast<uint32_t>(second - first), 640000u); // 10 ms at 64 MHz
    EXPECT_LE(static_cast<uint32_t>(second - first), static_cast<uint32_t>(after - before));
}

TEST_F(Pins, CycleStartOptionSetsTheCounterAtBoot) {
    ASSERT_EQ(sim::control::boot({"--cycle-start", "0x00000010"}), "");
    EXPECT_EQ(pins::counter_at(0), 0x10u);
    // 0x10 + 0xFFFFFFF0 is 2^32, so the counter wraps to 0.
    EXPECT_EQ(pins::counter_at(0xFFFFFFF0u), 0u);
    // Ending the booted device also brings back the default start value, which the last check
    // confirms.
    sim::control::finish();
    EXPECT_EQ(pins::counter_at(0), 0xF0000000u);
}

// The edge has to be refused before the callback runs, because record_callback would read the
// freed block as a pin.
void free_context_then_interrupt() {
    void* block = furi_sim_malloc(8);
    furi_hal_gpio_init(&gpio_ext_pc1, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                       GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_callback, block);
    furi_sim_free(block);
    pins::edge(&gpio_ext_pc1, true, 1);
}

// No edge is raised here: the removal itself has to notice that the context is gone.
void free_context_then_remove() {
    void* block = furi_sim_malloc(8);
    furi_hal_gpio_init(&gpio_ext_pc1, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                       GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_callback, block);
    furi_sim_free(block);
    furi_hal_gpio_remove_int_callback(&gpio_ext_pc1);
}

// The second call is refused even though it repeats the same function and context, and no init is
// needed to get there.
void add_twice() {
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_callback, nullptr);
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_callback, nullptr);
}

// The report quotes all three settings, including the mode, which the other tests use as a valid
// one.
void bad_pull() {
    furi_hal_gpio_init(&gpio_ext_pc0, GPIO_MODE_INTERRUPT_RISE_FALL, 7, 3);
}

// The port is real but the mask is bit 5, so a matching port alone must not be enough to accept a
// descriptor.
void unknown_pin() {
    GpioPin other = {gpio_ext_pc0.port, 1u << 5};
    furi_hal_gpio_init(&other, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
}

TEST(PinsFaults, HaltTheDeviceWithTheReason) {
    // The report is matched as a regular expression anywhere in the child's error output, so it
    // need not be the whole message.
    struct Fault {
        const char* name;
        void (*run)();
        const char* report;
    };
    const Fault faults[] = {
        {"interrupt after free", free_context_then_interrupt,
         "pin C1: the interrupt callback's context was freed while the callback was installed"},
        {"remove after free", free_context_then_remove,
         "pin C1: the interrupt callback's context was freed before the callback was removed"},
        {"second callback", add_twice, "pin C1 already has an interrupt callback"},
        {"bad pull", bad_pull, "mode 8, pull 7, speed 3 is not a valid setting"},
        {"unknown pin", unknown_pin, "furi_hal_gpio_init: not a pin of this device"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault runs in a child process, so the callbacks and blocks it leaves behind do not
        // reach the next row. The hook is set inside the child and turns the halt into a process
        // exit. A fault that merely returns fails the test, as does an exit code other than 3.
        EXPECT_EXIT(
            {
                sim::set_ended_hook(sim::exit_process_with);
                fault.run();
            },
            ::testing::ExitedWithCode(3), fault.report);
    }
}

} // namespace
