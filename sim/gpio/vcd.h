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
// One pin's changes in time order, each a change of level (repeats of a level are left out).
using Trace = std::vector<LevelChange>;
using PinTraces = std::array<Trace, PIN_COUNT>;
using PinSignals = std::array<std::string, PIN_COUNT>; // signal name for C0, for C1

// Parses a whole dump. A signal name matches a variable's reference name or its full dotted
// name ("top.adxl.C1"). `file` names the input in messages. Returns "" or "file:line: problem".
std::string vcd_parse(const std::string& text, const std::string& file, const PinSignals& signals,
                      PinTraces& traces);

// Reads the file and parses it; "" or the problem, naming the file (and line).
std::string vcd_load(const std::string& path, const PinSignals& signals, PinTraces& traces);

} // namespace sim::gpio
