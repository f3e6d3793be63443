// Burst grouping and the line format of the UART log.
#include "sim/trace/uart_log.h"

#include <cstdio>

namespace sim::trace {

std::string UartLog::line(Direction direction, const Burst& burst) {
    char stamp[32];
    // Whole microseconds, rounded down: first_ns 1204518999 prints as "[    1.204518]".
    std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] %s ",
                  static_cast<unsigned long long>(burst.first_ns / 1000000000ull),
                  static_cast<unsigned long long>(burst.first_ns / 1000 % 1000000),
                  direction == Direction::Rx ? "RX" : "TX");
    std::string hex;
    std::string text;
    for (char c : burst.bytes) {
        // Through unsigned char, since a negative char would widen to eight hex digits and 0x80
        // would not print as "80".
        auto byte = static_cast<unsigned char>(c);
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        hex += digits;
        text += byte >= 0x20 && byte < 0x7f ? c : '.';
    }
    // Pads the hex to 48 columns so the text column lines up; a burst longer than BYTES_PER_LINE
    // would be cut here.
    hex.resize(BYTES_PER_LINE * 3, ' ');
    return stamp + hex + "|" + text + "|\n";
}

std::string UartLog::close(Direction direction) {
    Burst& burst = bursts_[static_cast<int>(direction)];
    if (burst.bytes.empty()) {
        return "";
    }
    std::string out = line(direction, burst);
    // Also clears after_cr, so the next byte starts a fresh burst.
    burst = Burst{};
    return out;
}

std::string UartLog::add(Direction direction, uint8_t byte, uint64_t ns) {
    Burst& burst = bursts_[static_cast<int>(direction)];
    std::string out;
    // A CR ends its line unless an LF follows straight away; a quiet gap ends any burst.
    if (!burst.bytes.empty() &&
        ((burst.after_cr && byte != '\n') || ns > burst.last_ns + QUIET_NS)) {
        // After "a\r", a 'b' writes out "a\r" first and then opens its own burst.
        out += close(direction);
    }
    if (burst.bytes.empty()) {
        burst.first_ns = ns;
    }
    burst.bytes += static_cast<char>(byte);
    burst.last_ns = ns;
    burst.after_cr = byte == '\r';
    if (byte == '\n' || burst.bytes.size() == BYTES_PER_LINE) {
        // Appends, as one call can complete two lines: an LF after a quiet gap ends the old burst
        // and then its own.
        out += close(direction);
    }
    return out;
}

std::string UartLog::flush_quiet(uint64_t now_ns) {
    std::string out;
    for (Direction direction : {Direction::Rx, Direction::Tx}) {
        const Burst& burst = bursts_[static_cast<int>(direction)];
        // Sent bytes can be stamped ahead of now_ns; adding to last_ns avoids the unsigned wrap a
        // subtraction would give.
        if (!burst.bytes.empty() && now_ns > burst.last_ns + QUIET_NS) {
            out += close(direction);
        }
    }
    return out;
}

std::string UartLog::flush_all() {
    return close(Direction::Rx) + close(Direction::Tx);
}

} // namespace sim::trace
