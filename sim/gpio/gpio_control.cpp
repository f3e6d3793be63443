// The pins' test controls, on top of the pins' and the stimulus's own functions.
#include "sim/gpio/control.h"

#include "sim/device.h"
#include "sim/gpio/gpio_service.h"
#include "sim/gpio/stimulus.h"

namespace sim::gpio::control {
namespace {

// Pins are matched by descriptor address, so null or a copy of a descriptor gives -1 and halts
// here, before it can index the pin array.
int index_of(const GpioPin* pin) {
    int index = pin_index(pin);
    if (index < 0) {
        halt("sim::gpio::control: not a pin of this device");
    }
    return index;
}

} // namespace

void set_level(const GpioPin* pin, bool high) {
    gpio::set_level(index_of(pin), high);
}

bool edge(const GpioPin* pin, bool high, uint32_t reading) {
    // gpio::edge would only report that an interrupt is due; drive also runs the callback. It does
    // so holding the pins' lock, so the callback must not call these controls.
    return drive(index_of(pin), high, reading);
}

bool interrupt(const GpioPin* pin, uint32_t reading) {
    return gpio::interrupt(index_of(pin), reading);
}

bool level(const GpioPin* pin) {
    return gpio::level(index_of(pin));
}

int mode(const GpioPin* pin) {
    PinInfo info = pin_info(index_of(pin));
    // Mode 0 is a valid setting, so the flag, not the number, tells an unconfigured pin apart.
    return info.configured ? info.mode : -1;
}

bool has_callback(const GpioPin* pin) {
    return pin_info(index_of(pin)).has_callback;
}

uint64_t interrupts(const GpioPin* pin) {
    return pin_info(index_of(pin)).interrupts;
}

std::vector<std::string> history() {
    return pin_history();
}

uint32_t counter_at(uint64_t ticks) {
    // Unqualified, the name would find this very function and recurse without end.
    return gpio::counter_at(ticks);
}

uint64_t now_ticks() {
    return gpio::now_ticks();
}

void play(const GpioPin* pin, std::unique_ptr<StimulusSource> source) {
    stimulus_play(index_of(pin), std::move(source));
}

double duty(const GpioPin* pin) {
    return stimulus_duty(index_of(pin));
}

std::string status() {
    return stimulus_status();
}

} // namespace sim::gpio::control
