// Reading value-change dumps (VCD, the text format logic analysers and HDL simulators write)
// into level changes for the simulated pins, signals chosen by name.
//
// Only what a pin can carry is taken: 1-bit signals; 'x' and 'z' read as low. Times become
// device ticks (64 MHz) counted from the dump's time 0: each pin's trace is a stimulus source's
// signal (sim/gpio/sources.h TraceSource), and the reader knows nothing else of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/gpio/stimulus_port.h"

namespace sim::gpio {

// Limits on what a dump may hold, so that a wrong or hostile file is refused at load instead of
// exhausting memory or scheduling edges beyond any run: the file's size, the number of $var
// declarations, and the latest change time (a day of signal, in ticks).
constexpr uint64_t VCD_MAX_BYTES = 16u << 20;
constexpr size_t VCD_MAX_SIGNALS = 10000;
constexpr uint64_t VCD_HORIZON_TICKS = 24ull * 3600 * 1000 * TICKS_PER_MS;

// Parses a whole dump. A signal name matches a variable's reference name or its full dotted
// name ("top.adxl.C1"). `file` names the input in messages. Returns "" or "file:line: problem".
std::string vcd_parse(const std::string& text, const std::string& file, const PinSignals& signals,
                      PinTraces& traces);

// Reads the file and parses it; "" or the problem, naming the file (and line). Anything but a
// regular file of at most VCD_MAX_BYTES is refused before reading.
std::string vcd_load(const std::string& path, const PinSignals& signals, PinTraces& traces);

} // namespace sim::gpio
