// Test controls of the simulated notification service: what it was asked to play and what the
// LED and the backlight did.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::notification {

struct LedChange {
    uint64_t at_ns; // device uptime
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

struct Counters {
    uint32_t queued = 0; // notification_message calls
    uint32_t played = 0; // sequences played to their end
};
Counters counters();

// Every change of the LED since boot, in order (a sequence's end turns it dark).
std::vector<LedChange> led_history();
bool backlight_on();

// Waits up to timeout_ms until every queued sequence has been played.
bool wait_idle(uint32_t timeout_ms);

// While held, the service's thread plays nothing (sequences stay queued); for tests that
// show notification_message does not wait for the playing.
void hold_player(bool held);

} // namespace sim::notification
