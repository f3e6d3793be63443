// The pins as a peripheral with host ports: a signal lent through the stimulus port reaches a
// pin's interrupt at its own ticks, the pins' generators give the changes their commands
// promise, and port C's memory window shows this device's registers and no other's.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/platform.h"
#include "sim/control.h"
#include "sim/core/device_object.h"
#include "sim/gpio/control.h"
#include "sim/gpio/sources.h"
#include "sim/peripheral.h"

namespace sim {
extern const Peripheral gpio_peripheral;

namespace gpio {
void PrintTo(const LevelChange& change, std::ostream* out) {
    *out << (change.high ? "high@" : "low@") << change.ticks;
}
} // namespace gpio
} // namespace sim

namespace {

namespace control = sim::control;
namespace pins = sim::gpio::control;
using sim::gpio::LevelChange;

// A host-side signal of fixed changes that counts how far the stimulus has read it.
class FakeSource : public sim::gpio::StimulusSource {
  public:
    FakeSource(std::vector<LevelChange> changes, int* taken)
        : changes_(std::move(changes)), taken_(taken) {}
    bool next(LevelChange& change) override {
        if (static_cast<size_t>(*taken_) >= changes_.size()) {
            return false;
        }
        change = changes_[static_cast<size_t>((*taken_)++)];
        return true;
    }

  private:
    std::vector<LevelChange> changes_;
    int* taken_;
};

std::mutex readings_mutex;
std::vector<uint32_t> readings;

void record_reading(void*) {
    std::lock_guard lock(readings_mutex);
    readings.push_back(furi_hal_cortex_timer_get(0).start);
}

TEST(StimulusPort, ALentSignalsEdgesReachTheInterruptAtTheirTicks) {
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    furi_hal_gpio_init(&gpio_ext_pc1, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                       GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(&gpio_ext_pc1, record_reading, nullptr);
    int taken = 0;
    // A repeated level is no edge: the pin stays high, and its interrupt does not run.
    std::vector<LevelChange> changes = {
        {1000, true}, {5000, false}, {9000, true}, {9500, true}, {64000, false}};
    uint32_t before = pins::counter_at(pins::now_ticks());
    pins::play(&gpio_ext_pc1, std::make_unique<FakeSource>(changes, &taken));
    control::pass_ms(2);
    furi_hal_gpio_remove_int_callback(&gpio_ext_pc1);
    std::vector<std::string> leaks = control::finish();
    EXPECT_TRUE(leaks.empty());

    std::lock_guard lock(readings_mutex);
    ASSERT_EQ(readings.size(), 4u);
    // The signal starts where the lending found the counter (on a loaded host, a little later).
    uint32_t origin = readings[0] - 1000;
    EXPECT_LT(origin - before, 64000u);
    const uint32_t expected[] = {1000, 5000, 9000, 64000};
    for (size_t i = 0; i < readings.size(); ++i) {
        EXPECT_EQ(readings[i] - origin, expected[i]) << i;
    }
    EXPECT_EQ(taken, 5);
    readings.clear();
}

// Each generator's first changes, ticks from its start.
TEST(StimulusPort, GeneratorsGiveTheirCommandsChanges) {
    auto first = [](sim::gpio::StimulusSource& source, size_t count) {
        std::vector<LevelChange> out;
        LevelChange change{};
        while (out.size() < count && source.next(change)) {
            out.push_back(change);
        }
        return out;
    };
    sim::gpio::PwmSource quarter(25, 100);
    EXPECT_EQ(first(quarter, 4),
              (std::vector<LevelChange>{{0, true}, {25, false}, {100, true}, {125, false}}));
    // 0 % and 100 %: one level a period, no fall.
    sim::gpio::PwmSource off(0, 100);
    EXPECT_EQ(first(off, 2), (std::vector<LevelChange>{{0, false}, {100, false}}));
    sim::gpio::PwmSource on(100, 100);
    EXPECT_EQ(first(on, 2), (std::vector<LevelChange>{{0, true}, {100, true}}));
    // A new duty waits for the period that has not begun; the period under way keeps its own.
    sim::gpio::PwmSource retuned(25, 100);
    first(retuned, 2); // its start and its fall: the fall is the change still to come
    EXPECT_FALSE(retuned.retune(50, 200));
    EXPECT_EQ(retuned.period_ahead(), 200u);
    EXPECT_EQ(first(retuned, 3),
              (std::vector<LevelChange>{{100, true}, {150, false}, {300, true}}));
    // With its start still to come, the period takes the new duty at once, the start's level
    // with it.
    EXPECT_FALSE(retuned.retune(0, 100));
    EXPECT_EQ(first(retuned, 1), (std::vector<LevelChange>{{400, false}}));

    sim::gpio::LevelSource low(false);
    EXPECT_EQ(first(low, 3), (std::vector<LevelChange>{{0, false}}));
    sim::gpio::TraceSource trace({{3, true}, {7, false}});
    EXPECT_EQ(first(trace, 3), (std::vector<LevelChange>{{3, true}, {7, false}}));
    EXPECT_DOUBLE_EQ(sim::gpio::tilt_duty(90.0), 62.5);
    EXPECT_EQ(sim::gpio::high_ticks(47.0, 640000), 300800u);
}

TEST(PortCWindow, ShowsThisDevicesRegistersAndDropsWrites) {
    const sim::MemoryWindow& window = sim::gpio_peripheral.window;
    ASSERT_EQ(window.base, 0x48000800u);
    ASSERT_EQ(window.size, 0x400u);
    sim::Device device;
    sim::DeviceScope scope(device);
    // At reset every pin is analog (moder all ones) and low.
    EXPECT_EQ(window.read(0x00, 4), 0xFFFFFFFFu);
    EXPECT_EQ(window.read(0x10, 4), 0u);
    pins::set_level(&gpio_ext_pc1, true);
    pins::set_level(&gpio_ext_pc0, true);
    struct Read {
        uint32_t offset;
        unsigned size;
        uint64_t value;
    };
    const Read reads[] = {
        {0x10, 4, 0x3}, {0x10, 1, 0x3},     {0x11, 1, 0},
        {0x10, 2, 0x3}, {0x0E, 4, 0x30000}, // across two registers: pupdr's top half, idr's bottom
        {0x2C, 4, 0},                       // past the block's registers
        {0x3FC, 4, 0},                      // the window's last word
    };
    for (const Read& r : reads) {
        EXPECT_EQ(window.read(r.offset, r.size), r.value) << r.offset << "/" << r.size;
    }
    window.write(0x10, 4, 0);
    EXPECT_EQ(window.read(0x10, 4), 0x3u);
    EXPECT_TRUE(pins::level(&gpio_ext_pc1));
}

TEST(PortCWindow, PinsOfTwoDevicesAreApart) {
    const sim::MemoryWindow& window = sim::gpio_peripheral.window;
    sim::Device first;
    sim::Device second;
    {
        sim::DeviceScope scope(first);
        pins::set_level(&gpio_ext_pc1, true);
    }
    sim::DeviceScope scope(second);
    EXPECT_FALSE(pins::level(&gpio_ext_pc1));
    EXPECT_EQ(window.read(0x10, 4), 0u);
    sim::DeviceScope back(first);
    EXPECT_TRUE(pins::level(&gpio_ext_pc1));
    EXPECT_EQ(window.read(0x10, 4), 0x2u);
}

} // namespace
