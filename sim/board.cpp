// The simulated device's board: its peripherals, in boot order. A peripheral is one folder
// (sim/<name>/) and one line here.
#include "sim/peripheral.h"

namespace sim {

extern const Peripheral gpio_peripheral;         // sim/gpio: header pins C0, C1 and port C
extern const Peripheral notification_peripheral; // sim/notification: the LED and backlight
extern const Peripheral screen_peripheral;       // sim/gui and sim/render: the screen

namespace {

const Peripheral* const PERIPHERALS[] = {
    &gpio_peripheral,
    &notification_peripheral,
    &screen_peripheral,
};

} // namespace

std::span<const Peripheral* const> board() {
    return PERIPHERALS;
}

} // namespace sim
