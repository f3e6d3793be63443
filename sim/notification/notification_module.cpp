// The notification service as a runner module: the record "notification" and the LED and
// backlight in the status line, each flash held there long enough to be seen.
#include <cstdio>
#include <string>

#include "sim/module.h"
#include "sim/peripheral.h"
#include "sim/notification/control.h"
#include "sim/notification/notification_service.h"

namespace sim {
namespace {

constexpr uint64_t FLASH_VISIBLE_NS = 150ull * 1000000ull;

std::string start(const RunContext&) {
    notification::service_start();
    return "";
}

void stop() {
    notification::service_stop();
}

std::string colour_name(const notification::LedState& led) {
    if (led.red == 0 && led.green == 0 && led.blue == 0) {
        return "off";
    }
    if (led.red == 0 && led.blue == 0) {
        return "green";
    }
    if (led.green == 0 && led.blue == 0) {
        return "red";
    }
    if (led.red == 0 && led.green == 0) {
        return "blue";
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", led.red, led.green, led.blue);
    return hex;
}

std::string status() {
    notification::LedState led = notification::led_shown(FLASH_VISIBLE_NS);
    std::string text = "LED " + colour_name(led);
    if (led.red != 0 || led.green != 0 || led.blue != 0) {
        // The colour itself, as a block in the terminal's 24-bit colour.
        char swatch[40];
        std::snprintf(swatch, sizeof swatch, " \x1b[38;2;%u;%u;%um\u2588\u2588\x1b[0m", led.red,
                      led.green, led.blue);
        text += swatch;
    }
    text += notification::backlight_on() ? " | backlight on" : " | backlight off";
    return text;
}

} // namespace

extern const Module notification_module = {
    "notification", {}, {}, start, stop, status, nullptr,
};

// The LED and the backlight; no registers of its own.
extern const Peripheral notification_peripheral = {
    "notification", &notification_module, notification::service_reset, {}};

} // namespace sim
