// The simulated device: the peripherals it is built from, in the order they boot. Each one is a
// folder of its own under sim/ (its model, C shim, host port interface, runner module and tests)
// that defines one Peripheral (sim/peripheral.h); this list is the whole of the board, so adding
// a peripheral is its folder and one line here.
//
// Beside them the device has what every run has (sim/core): the one core and its timeline, the
// firmware's records, the log, the audit and the observer bus the peripherals publish on.
#include "sim/peripheral.h"

namespace sim {

extern const Peripheral gpio_peripheral;    // pins C0 and C1: levels, edges, port C's registers
extern const Peripheral uart_peripheral;    // UART 0, the console and its serial port
extern const Peripheral storage_peripheral; // the SD card, a folder on the host
extern const Peripheral notification_peripheral; // the LED, the backlight and their sequences
extern const Peripheral screen_peripheral;       // the screen's pixels and how they are painted

static const Peripheral* const BOARD[] = {
    &gpio_peripheral,         &uart_peripheral,   &storage_peripheral,
    &notification_peripheral, &screen_peripheral,
};

std::span<const Peripheral* const> board() {
    return BOARD;
}

} // namespace sim
