// Inside the simulated pins: header pins C0 and C1 with their port register block, the cycle
// counter, and the stimulus that drives the pins. Shared by the files of sim/gpio only; tests
// use sim/gpio/control.h, apps platform/furi_hal.h.
//
// Device time is counted in cycle-counter ticks since boot (64 MHz, 64-bit so it never wraps);
// the 32-bit counter the apps read is that count plus the configured start value, modulo 2^32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/gpio/stimulus_port.h"

namespace sim::gpio {

// Where the counter stands at boot unless --cycle-start says otherwise: 2^28 ticks (about
// 4.2 s) before the wrap, so that every run longer than that crosses it.
constexpr uint32_t DEFAULT_CYCLE_START = 0xF0000000u;

// The pin's index, or -1 when it is not one of the simulated pins.
int pin_index(const GpioPin* pin);
// -1 for an unknown name; names are "C0" and "C1".
int pin_by_name(const std::string& name);
const char* pin_name(int index);

// Sets the pin's level in its port's input data register. When the level changes and the pin is
// configured to interrupt on that edge with a callback installed, runs the callback in interrupt
// context with the cycle counter reading `reading`. Returns true when the callback ran.
bool drive(int index, bool level, uint32_t reading);
// Sets the level as drive does, without calling back; true when the edge raises the pin's
// interrupt (the pin is configured for it and has a callback).
bool edge(int index, bool level);
// Runs the pin's callback as drive does, whatever the level (an interrupt whose edge is gone).
bool interrupt(int index, uint32_t reading);
// Sets the level and raises no interrupt.
void set_level(int index, bool high);
bool level(int index);

struct PinInfo {
    bool configured = false;
    uint8_t mode = 0;
    uint8_t pull = 0;
    uint8_t speed = 0;
    bool has_callback = false;
    uint64_t interrupts = 0; // callbacks run since boot
};
PinInfo pin_info(int index);
// Every init/add/remove call since boot, in order: "init C1 8 0 3", "add C1", "remove C0".
std::vector<std::string> pin_history();
// Back to the reset state: low, unconfigured, no callback. Audit entries of callbacks still
// installed are kept, so the audit reports them.
void pins_reset();

// Port C's register block in the processor's address space: the window the package core maps
// there reads this device's registers (every access at most 4 bytes, from offset 0 up; past
// the block's registers it reads 0) and drops writes, as an input-only board does.
constexpr uint32_t PORT_C_ADDRESS = 0x48000800u;
constexpr uint32_t PORT_WINDOW_SIZE = 0x400u;
uint64_t port_read(uint32_t offset, unsigned size);
void port_write(uint32_t offset, unsigned size, uint64_t value);

// Device ticks since boot, on the simulated clock.
uint64_t now_ticks();
// Simulated time in nanoseconds since boot at which device tick `ticks` comes, UINT64_MAX for ticks
// beyond that range.
uint64_t ticks_to_ns(uint64_t ticks);
// The 32-bit counter's value at device tick `ticks`.
uint32_t counter_at(uint64_t ticks);
void set_cycle_start(uint32_t start);

// While one of these lives on a thread in interrupt context, the counter reads `reading` there.
class CounterReading {
  public:
    explicit CounterReading(uint32_t reading);
    ~CounterReading();
    CounterReading(const CounterReading&) = delete;
    CounterReading& operator=(const CounterReading&) = delete;

  private:
    bool had_previous_;
    uint32_t previous_;
};

} // namespace sim::gpio
