// The stimulus source: the host port through which signals reach the pins. A source is one
// pin's signal as level changes in device ticks; the pins' stimulus (sim/gpio/stimulus.h)
// plays each change onto the pin when its tick comes. The generators (PWM, the tilt, a
// replayed dump: sim/gpio/sources.h) and the VCD reader that makes a dump's traces depend on
// this header alone, never on the device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::gpio {

constexpr int PIN_COUNT = 2; // index 0: C0, index 1: C1
constexpr const char* PIN_NAMES[PIN_COUNT] = {"C0", "C1"};
constexpr uint64_t TICKS_PER_MS = 64000;

struct LevelChange {
    uint64_t ticks; // since the signal's start (a dump's time 0)
    bool high;
    bool operator==(const LevelChange&) const = default;
};
// One pin's changes in rising tick order, each a change of level (repeats of a level are left
// out, and of changes within one tick only the last counts).
using Trace = std::vector<LevelChange>;
using PinTraces = std::array<Trace, PIN_COUNT>;
using PinSignals = std::array<std::string, PIN_COUNT>; // signal name for C0, for C1

class StimulusSource {
  public:
    virtual ~StimulusSource() = default;
    // The signal's next change, at or after the one before it; false once it has no more.
    // A change to the level the pin has already is no edge (the pin stays as it is).
    virtual bool next(LevelChange& change) = 0;
};

} // namespace sim::gpio
