// Fuzz target for Vellano's edge handler: arbitrary sequences of (pin level, counter reading,
// hold) fed to pulse_callback, one call per edge interrupt.
//
// It checks that the handler never traps (the sanitizers of the fuzz build watch for that),
// that it produces a value exactly when a rising edge closes a timed, unheld period, that the
// value is the period's high share in percent (bit for bit the single-precision formula, and
// within rounding of the exact ratio), and that nothing else changes. Input: records of five
// bytes, a flags byte (bit 0 level, bit 1 hold, bit 2 reading is a delta from the previous one,
// bit 3 other pins of the port high) and a little-endian 32-bit reading.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz/fake_firmware.h"
#include "vellano/accel.h"

namespace {

constexpr size_t RECORD = 5;
constexpr uint16_t PIN_MASK = 1u << 1;

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The measured value against the exact ratio of the ticks: three roundings (two conversions to
// float, the product, the quotient) leave it within a few units in the last place.
void check_ratio(float duty, uint32_t high_ticks, uint32_t period_ticks) {
    if (period_ticks == 0) {
        if (!(std::isinf(duty) && duty > 0.0f)) {
            fuzz::fail("a zero period did not give +infinity");
        }
        return;
    }
    double exact = 100.0 * static_cast<double>(high_ticks) / static_cast<double>(period_ticks);
    double error = std::fabs(static_cast<double>(duty) - exact);
    if (error > exact * std::ldexp(1.0, -21)) {
        fuzz::fail("duty value is not the ratio of high time to period");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GpioPort port{};
    GpioPin pin{&port, PIN_MASK};
    PulseChannel channel{&pin, 0, 0, 0.0f, false};
    // The edges as the test sees them, kept apart from the channel's own fields.
    uint32_t rise = 0;
    uint32_t fall = 0;
    uint32_t reading = 0;

    for (size_t at = 0; at + RECORD <= size; at += RECORD) {
        uint8_t flags = data[at];
        uint32_t value = uint32_t{data[at + 1]} | uint32_t{data[at + 2]} << 8 |
                         uint32_t{data[at + 3]} << 16 | uint32_t{data[at + 4]} << 24;
        bool high = (flags & 1u) != 0;
        bool hold = (flags & 2u) != 0;
        reading = (flags & 4u) != 0 ? reading + value : value;
        uint32_t others = (flags & 8u) != 0 ? ~uint32_t{PIN_MASK} : 0u;
        port.idr = others | (high ? PIN_MASK : 0u);
        channel.hold = hold;
        fuzz::set_counter(reading);
        float before = channel.duty_percent;

        pulse_callback(&channel);

        bool produces = high && rise != 0 && rise < fall && !hold;
        if (produces) {
            uint32_t high_ticks = fall - rise;
            uint32_t period_ticks = reading - rise;
            float expected =
                (static_cast<float>(high_ticks) * 100.0f) / static_cast<float>(period_ticks);
            if (!same_bits(channel.duty_percent, expected)) {
                fuzz::fail("duty value differs from the single-precision formula");
            }
            check_ratio(channel.duty_percent, high_ticks, period_ticks);
        } else if (!same_bits(channel.duty_percent, before)) {
            fuzz::fail("duty value changed without a timed, unheld period");
        }
        if (high) {
            rise = reading;
        } else {
            fall = reading;
        }
        if (channel.rise_ticks != rise || channel.fall_ticks != fall) {
            fuzz::fail("edge times differ from the edges taken");
        }
        if (channel.hold != hold || channel.pin != &pin) {
            fuzz::fail("the handler changed hold or pin");
        }
    }
    return 0;
}
