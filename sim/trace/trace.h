// What the wires carried, for --trace and --uart-log: the pins and UART 0 report each level
// and each byte here as they produce it. Part of the device library: the calls forward to the
// observer the trace module registers while a trace or log is open, and do nothing otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::trace {

// Pin C0 (0) or C1 (1) went to this level at ns since boot.
void pin_level(int pin, bool high, uint64_t ns);
// UART 0 handed a received byte to its owner at ns since boot: the frame's stop bit ends there.
void uart_received(uint8_t byte, uint64_t ns, uint32_t baud);
// UART 0 started sending the bytes at ns since boot, one frame after another.
void uart_sent(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud);

// Who receives the calls above: the host side's writers.
struct Observer {
    void (*pin_level)(int pin, bool high, uint64_t ns);
    void (*uart_received)(uint8_t byte, uint64_t ns, uint32_t baud);
    void (*uart_sent)(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud);
};

// Registers the observer (nullptr for none). The observer must stay valid while registered.
void set_observer(const Observer* observer);
// A second observer beside it, for the HTML report (--report), which records the same wires
// whether or not a trace file is written.
void set_report_observer(const Observer* observer);

} // namespace sim::trace
