// Reading value-change dumps (VCD, the text format logic analysers and HDL simulators write)
// into level changes for the simulated pins, signals chosen by name.
//
// Only what a pin can carry is taken: 1-bit signals; 'x' and 'z' read as low. Times become
// device ticks (64 MHz) counted from the dump's time 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/gpio/gpio_service.h"

namespace sim::gpio {

struct LevelChange {
    uint64_t ticks; // since the dump's time 0
    bool high;
    bool operator==(const LevelChange&) const = default;
};
// One pin's changes in rising tick order, each a change of level (repeats of a level are left
// out, and of changes within one tick only the last counts).
using Trace = std::vector<LevelChange>;
using PinTraces = std::array<Trace, PIN_COUNT>;
using PinSignals = std::array<std::string, PIN_COUNT>; // signal name for C0, for C1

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
