// A value-change dump of one-bit signals, as logic analyser software (PulseView, GTKWave)
// opens it: a header naming the signals, their levels at time 0, then each change with its
// time. Times are in nanoseconds: the pins' edges sit on the 64 MHz counter's ticks (15.625 ns
// apart), so a decoder reads from whole nanoseconds the duty cycles the app measures in ticks
// to three decimals from a 1 ms period on. A finer unit would not help that and makes sigrok,
// which samples the file at its unit, far slower.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::trace {

struct Level {
    uint64_t ns;
    bool high;
};

// The levels of one 8N1 frame starting at ns: start bit low, eight data bits least significant
// first, stop bit high; one entry per bit.
std::vector<Level> uart_frame(uint8_t byte, uint64_t start_ns, uint32_t baud);
// Nanoseconds one frame (10 bits) takes at the rate.
uint64_t frame_ns(uint32_t baud);

class VcdWriter {
  public:
    // Signals in dump order with their levels at time 0.
    VcdWriter(std::vector<std::string> names, std::vector<bool> initial);

    std::string header() const;
    // The text for a change of signal to level at ns. Times must not go back (an earlier one
    // is written at the last time); a level a signal already has writes nothing.
    std::string change(size_t signal, bool level, uint64_t ns);
    // The same text appended to out: a long trace writes millions of changes, and this spares
    // each of them a string of its own.
    void append_change(std::string& out, size_t signal, bool level, uint64_t ns);
    // The closing time stamp, so viewers show the last levels up to ns.
    std::string end(uint64_t ns);

  private:
    void append_stamp(std::string& out, uint64_t ns);

    std::vector<std::string> names_;
    std::vector<bool> levels_;
    uint64_t last_ns_ = 0;
};

} // namespace sim::trace
