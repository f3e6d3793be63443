// Test controls of the simulated pins C0 and C1 and the cycle counter: drive a level, raise an
// interrupt with a chosen counter reading, read a pin's configuration and history, and read the
// counter as the device's clock sets it. Signals (pwm, tilt, vcd, idle) are driven through
// sim::control::run_line, as scripts do.
//
// Tests include this; apps never do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/gpio/stimulus_port.h"

namespace sim::gpio::control {

// Sets the pin's level without raising an interrupt.
void set_level(const GpioPin* pin, bool high);
// Sets the level; on a change, a pin configured to interrupt on that edge runs its callback in
// interrupt context, where the cycle counter reads `reading`. True when the callback ran.
bool edge(const GpioPin* pin, bool high, uint32_t reading);
// Runs the pin's callback in interrupt context with the counter reading `reading`, whatever the
// level (as when an edge came and went before the interrupt ran). True when it ran.
bool interrupt(const GpioPin* pin, uint32_t reading);

bool level(const GpioPin* pin);
// The pin's mode as furi_hal_gpio_init last set it, or -1 before that.
int mode(const GpioPin* pin);
bool has_callback(const GpioPin* pin);
// Callbacks the pin has run since boot.
uint64_t interrupts(const GpioPin* pin);
// Every furi_hal_gpio_init/add/remove call since boot: "init C1 8 0 3", "add C1", "remove C0".
std::vector<std::string> history();

// The cycle counter's value at device tick `ticks` (since boot) and the device tick now.
uint32_t counter_at(uint64_t ticks);
uint64_t now_ticks();

// The pin carries the source's signal from now on, as the host's signals reach it.
void play(const GpioPin* pin, std::unique_ptr<StimulusSource> source);

// The duty cycle the pin's signal carries (percent), -1 when it carries no PWM.
double duty(const GpioPin* pin);
// The status line fragment, as the interactive runner shows it.
std::string status();

} // namespace sim::gpio::control
