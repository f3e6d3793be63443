// UART traffic as a serial tool's log: one line per burst, with the time since boot, the
// direction, the bytes in hex and as text (others as '.'), for example
//
//   [    1.204518] RX 68 65 6c 6c 6f 0d                                |hello.|
//
// A burst ends at a line end (LF, CR LF, or a CR on its own), after 16 bytes, or when its
// direction has been quiet for a while; each direction has its own burst.
#pragma once

#include <cstdint>
#include <string>

namespace sim::trace {

enum class Direction { Rx, Tx };

class UartLog {
  public:
    static constexpr size_t BYTES_PER_LINE = 16;
    static constexpr uint64_t QUIET_NS = 10'000'000;

    // The byte at ns since boot; returns the lines it completes ("" or whole lines).
    std::string add(Direction direction, uint8_t byte, uint64_t ns);
    // Lines of bursts quiet since before now_ns - QUIET_NS.
    std::string flush_quiet(uint64_t now_ns);
    // Every burst still open.
    std::string flush_all();

  private:
    struct Burst {
        std::string bytes;
        uint64_t first_ns = 0;
        uint64_t last_ns = 0;
        bool after_cr = false;
    };
    static std::string line(Direction direction, const Burst& burst);
    std::string close(Direction direction);

    Burst bursts_[2];
};

} // namespace sim::trace
