// Timed streaming into Corvash (see capacity.h).
#include "tests/load/capacity.h"

#include <algorithm>

namespace evidence {

// The bound is four times the line's own time for count bytes, in milliseconds, plus 5 seconds, so
// even a count of zero gets 5000 ms.
uint32_t line_time_bound_ms(size_t count) {
    return static_cast<uint32_t>(static_cast<double>(count) / kLineBytesPerSecond * 4000.0) + 5000;
}

Stream stream_for(CorvashRun& run, const std::string& input, double seconds, double rate) {
    Stream result;
    uint64_t start = SerialPeer::now_ns();
    auto elapsed = [&] { return static_cast<double>(SerialPeer::now_ns() - start) / 1e9; };
    size_t sent = 0;
    if (rate > 0) {
        std::string part = input.substr(0, static_cast<size_t>(rate * seconds));
        sent = run.peer().write_paced(part, rate, [] { return false; });
    } else {
        // The clock is read only between pieces of at most 256 bytes, so the last write may end
        // after the deadline. A failed write is left out of sent.
        while (sent < input.size() && elapsed() < seconds) {
            size_t piece = std::min<size_t>(256, input.size() - sent);
            if (!run.peer().write(input.substr(sent, piece))) {
                break;
            }
            sent += piece;
        }
    }
    result.offered = input.substr(0, sent);
    // Echo quiet for a while: the line has delivered the pty's last bytes and the worker is idle.
    run.peer().wait_quiet(300, line_time_bound_ms(8192));
    RxCounts c = rx_counts();
    result.counts = c;
    result.seconds = static_cast<double>(c.last_offer_ns - c.first_offer_ns) / 1e9;
    if (result.seconds > 0) {
        // The span between n offers holds n - 1 gaps: 101 bytes over 1 s are 100 bytes/s.
        result.offered_rate = static_cast<double>(c.offered - 1) / result.seconds;
    }
    // This covers only the stretch from the first refusal to the last offer, and an empty stretch
    // would divide by zero.
    if (c.refused > 0 && c.last_offer_ns > c.first_refused_ns) {
        result.drain_rate = static_cast<double>(c.taken_at_last_offer - c.taken_at_first_refusal) /
                            (static_cast<double>(c.last_offer_ns - c.first_refused_ns) / 1e9);
    }
    return result;
}

} // namespace evidence
