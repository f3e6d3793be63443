// The notification service's start, stop and LED state, between its contract half and its
// runner module.
#pragma once

#include <cstdint>

namespace sim::notification {

struct LedState {
    uint64_t since_ns; // when this colour lit up
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// Starts the service's thread and registers the record "notification"; stop ends both.
void service_start();
void service_stop();
// The LED dark, the backlight off, nothing queued, the counts and the history empty.
void service_reset();

// The colour to show now: the LED's own while lit, else the latest flash for hold_ns after it
// lit up (so that a 10 ms burst stays visible to a person), else dark (all zero).
LedState led_shown(uint64_t hold_ns);

} // namespace sim::notification
