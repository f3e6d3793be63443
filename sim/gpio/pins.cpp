// Header pins C0 and C1 of the simulated device: their port's register block (the input data
// register is what the apps read), configuration, and the edge interrupts' callbacks.
//
// A callback runs only while its pin is configured to interrupt on the edge that came and has a
// callback installed, always inside sim::IrqContext, so no two interrupts of any peripheral
// overlap. Installing and removing take the same lock as delivery: once removal returns, the
// callback is not running and will not run again.
//
// The registers are the device's (a part of it): the package core reads them through the
// pins' memory window. Apps on the host build read them through the constant pin descriptors
// instead, so the descriptors point at one block that every register change is copied to.
#include <cstring>
#include <mutex>

#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/gpio/gpio_service.h"

namespace {

constexpr uint8_t MODE_INTERRUPT_RISE = 6;
constexpr uint8_t MODE_INTERRUPT_FALL = 7;
constexpr uint8_t MODE_LAST = 11;
constexpr uint8_t PULL_LAST = 2;
constexpr uint8_t SPEED_LAST = 3;

// Where the host build's apps read port C (see above); only the pins write it. As at reset:
// every pin analog, nothing pulled, all low.
GpioPort port_c = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, {0, 0}, 0};

// Port C as the processor lays it out at reset: every pin analog, nothing pulled, all low.
void port_reset(GpioPort& port) {
    port.moder = 0xFFFFFFFFu;
    port.otyper = 0;
    port.ospeedr = 0;
    port.pupdr = 0;
    port.idr = 0;
    port.odr = 0;
    port.bsrr = 0;
    port.lckr = 0;
    port.afr[0] = 0;
    port.afr[1] = 0;
    port.brr = 0;
}

struct PinState {
    bool configured = false;
    uint8_t mode = 0;
    uint8_t pull = 0;
    uint8_t speed = 0;
    GpioExtiCallback callback = nullptr;
    void* context = nullptr;
    // The context was a live heap block when the callback was installed; the pin then checks
    // that it still is whenever it calls back, as a freed context would be a use after free.
    bool context_is_block = false;
    uint64_t interrupts = 0;
};

struct Pins {
    Pins() {
        port_reset(regs);
        publish();
    }

    // Caller holds the lock (or is making the pins) and has just changed regs. The block is
    // the process's (the host build's pin descriptors are constants), so two devices may write
    // it at once: each word is stored whole, as the hardware's registers change.
    void publish() const {
        __atomic_store_n(&port_c.moder, regs.moder, __ATOMIC_RELAXED);
        __atomic_store_n(&port_c.ospeedr, regs.ospeedr, __ATOMIC_RELAXED);
        __atomic_store_n(&port_c.pupdr, regs.pupdr, __ATOMIC_RELAXED);
        __atomic_store_n(&port_c.idr, regs.idr, __ATOMIC_RELAXED);
    }

    std::mutex mutex;
    GpioPort regs; // port C as this device's pins set it
    PinState pins[sim::gpio::PIN_COUNT];
    std::vector<std::string> history;
};

Pins& pins() {
    return sim::device_part<Pins>();
}

// Index 0 is C0 (mask bit 0), index 1 is C1 (mask bit 1), both on port C.
int checked_index(const char* function, const GpioPin* pin) {
    int index = sim::gpio::pin_index(pin);
    if (index < 0) {
        sim::halt(std::string(function) + ": not a pin of this device");
    }
    if (sim::in_interrupt()) {
        sim::halt(std::string(function) + ": called from interrupt context");
    }
    return index;
}

uint32_t mask(int index) {
    return 1u << index;
}

// Caller holds the pins' lock, the only writer of the register.
void set_idr_bit(Pins& p, int index, bool high) {
    p.regs.idr = high ? (p.regs.idr | mask(index)) : (p.regs.idr & ~mask(index));
    p.publish();
}

void set_two_bits(volatile uint32_t& reg, int index, uint32_t value) {
    uint32_t shift = static_cast<uint32_t>(index) * 2;
    reg = (reg & ~(3u << shift)) | (value << shift);
}

bool interrupts_on(const PinState& pin, bool rising) {
    if (!pin.configured || pin.callback == nullptr) {
        return false;
    }
    if (pin.mode == GPIO_MODE_INTERRUPT_RISE_FALL) {
        return true;
    }
    return rising ? pin.mode == MODE_INTERRUPT_RISE : pin.mode == MODE_INTERRUPT_FALL;
}

void check_context(int index, const PinState& pin, const char* when) {
    if (pin.context_is_block && !sim::audit_holds("block", pin.context)) {
        sim::halt(std::string("pin ") + sim::gpio::pin_name(index) +
                  ": the interrupt callback's context was freed " + when);
    }
}

// Caller holds the pins' lock and an IrqContext.
bool call_back(int index, PinState& pin, uint32_t reading) {
    check_context(index, pin, "while the callback was installed");
    sim::gpio::CounterReading counter(reading);
    pin.callback(pin.context);
    ++pin.interrupts;
    return true;
}

} // namespace

extern "C" {
const GpioPin gpio_ext_pc0 = {&port_c, 1u << 0};
const GpioPin gpio_ext_pc1 = {&port_c, 1u << 1};
}

namespace sim::gpio {

int pin_index(const GpioPin* pin) {
    if (pin == &gpio_ext_pc0) {
        return 0;
    }
    if (pin == &gpio_ext_pc1) {
        return 1;
    }
    return -1;
}

int pin_by_name(const std::string& name) {
    if (name == "C0") {
        return 0;
    }
    if (name == "C1") {
        return 1;
    }
    return -1;
}

const char* pin_name(int index) {
    return PIN_NAMES[index == 0 ? 0 : 1];
}

namespace {

const char* edge_callback_name(int index) {
    return index == 0 ? "pin C0's edge callback" : "pin C1's edge callback";
}

} // namespace

bool drive(int index, bool high, uint32_t reading) {
    IrqContext irq(edge_callback_name(index));
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    bool was_high = (p.regs.idr & mask(index)) != 0;
    if (was_high == high) {
        return false;
    }
    set_idr_bit(p, index, high);
    PinState& pin = p.pins[index];
    if (!interrupts_on(pin, high)) {
        return false;
    }
    return call_back(index, pin, reading);
}

bool edge(int index, bool high) {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    bool was_high = (p.regs.idr & mask(index)) != 0;
    if (was_high == high) {
        return false;
    }
    set_idr_bit(p, index, high);
    return interrupts_on(p.pins[index], high);
}

bool interrupt(int index, uint32_t reading) {
    IrqContext irq(edge_callback_name(index));
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    PinState& pin = p.pins[index];
    if (!pin.configured || pin.callback == nullptr || pin.mode < MODE_INTERRUPT_RISE ||
        pin.mode > GPIO_MODE_INTERRUPT_RISE_FALL) {
        return false;
    }
    return call_back(index, pin, reading);
}

void set_level(int index, bool high) {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    set_idr_bit(p, index, high);
}

bool level(int index) {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    return (p.regs.idr & mask(index)) != 0;
}

PinInfo pin_info(int index) {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    const PinState& pin = p.pins[index];
    return PinInfo{pin.configured,          pin.mode,      pin.pull, pin.speed,
                   pin.callback != nullptr, pin.interrupts};
}

std::vector<std::string> pin_history() {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    return p.history;
}

void pins_reset() {
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    for (PinState& pin : p.pins) {
        pin = PinState{};
    }
    p.history.clear();
    port_reset(p.regs);
    p.publish();
}

uint64_t port_read(uint32_t offset, unsigned size) {
    if (offset + size > sizeof(GpioPort)) {
        return 0;
    }
    // Without the pins' lock: an edge's callback reads the port while its delivery holds it.
    const Pins& p = pins();
    uint8_t bytes[sizeof(GpioPort)];
    // The block's fields are volatile; copy them one by one rather than as bytes.
    uint32_t words[sizeof(GpioPort) / 4] = {
        p.regs.moder, p.regs.otyper, p.regs.ospeedr, p.regs.pupdr,  p.regs.idr, p.regs.odr,
        p.regs.bsrr,  p.regs.lckr,   p.regs.afr[0],  p.regs.afr[1], p.regs.brr,
    };
    std::memcpy(bytes, words, sizeof bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        value |= uint64_t{bytes[offset + i]} << (8 * i);
    }
    return value;
}

void port_write(uint32_t, unsigned, uint64_t) {
    // Nothing here drives an output; writes to the port are dropped as on an input-only board.
}

} // namespace sim::gpio

extern "C" void furi_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull,
                                   GpioSpeed speed) {
    int index = checked_index("furi_hal_gpio_init", pin);
    if (mode > MODE_LAST || pull > PULL_LAST || speed > SPEED_LAST) {
        sim::halt("furi_hal_gpio_init: pin " + std::string(sim::gpio::pin_name(index)) + ": mode " +
                  std::to_string(mode) + ", pull " + std::to_string(pull) + ", speed " +
                  std::to_string(speed) + " is not a valid setting");
    }
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    PinState& state = p.pins[index];
    state.configured = true;
    state.mode = mode;
    state.pull = pull;
    state.speed = speed;
    // Interrupt modes make the pin an input (00), as on the device; others are left as they
    // are, since nothing here drives an output.
    if (mode >= MODE_INTERRUPT_RISE) {
        set_two_bits(p.regs.moder, index, 0);
    }
    set_two_bits(p.regs.pupdr, index, pull);
    set_two_bits(p.regs.ospeedr, index, speed);
    p.publish();
    p.history.push_back(std::string("init ") + sim::gpio::pin_name(index) + " " +
                        std::to_string(mode) + " " + std::to_string(pull) + " " +
                        std::to_string(speed));
}

extern "C" void furi_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback,
                                               void* context) {
    int index = checked_index("furi_hal_gpio_add_int_callback", pin);
    std::string name = sim::gpio::pin_name(index);
    if (callback == nullptr) {
        sim::halt("furi_hal_gpio_add_int_callback: pin " + name + ": no callback given");
    }
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    PinState& state = p.pins[index];
    if (state.callback != nullptr) {
        sim::halt("furi_hal_gpio_add_int_callback: pin " + name +
                  " already has an interrupt callback");
    }
    state.callback = callback;
    state.context = context;
    state.context_is_block = context != nullptr && sim::audit_holds("block", context);
    sim::audit_acquire("irq callback", pin, "interrupt callback on pin " + name + " not removed");
    p.history.push_back("add " + name);
}

extern "C" void furi_hal_gpio_remove_int_callback(const GpioPin* pin) {
    int index = checked_index("furi_hal_gpio_remove_int_callback", pin);
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    PinState& state = p.pins[index];
    p.history.push_back(std::string("remove ") + sim::gpio::pin_name(index));
    // Removing a pin that has no callback does nothing, as on the device.
    if (state.callback == nullptr) {
        return;
    }
    check_context(index, state, "before the callback was removed");
    sim::audit_release("irq callback", pin);
    state.callback = nullptr;
    state.context = nullptr;
    state.context_is_block = false;
}
