// What a notification message is inside the simulated firmware. Apps only take the messages'
// addresses (platform/notification.h); their layout is this service's business.
#pragma once

#include <cstdint>

#include "platform/notification.h"

enum class MessageKind : uint8_t {
    backlight, // value: brightness, 0 is off
    led_red,   // value: brightness 0 to 255
    led_green,
    led_blue,
    delay, // value: milliseconds
};

struct NotificationMessage {
    MessageKind kind;
    uint32_t value;
};
