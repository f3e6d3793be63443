// Timed streaming into Corvash (see capacity.h).
#include "tests/harness/capacity.h"

#include <algorithm>

namespace harness {

Stream stream_for(CorvashRun& run, const std::string& input, double seconds, double rate) {
    Stream result;
    uint64_t start = SerialPeer::now_ns();
    auto elapsed = [&] { return static_cast<double>(SerialPeer::now_ns() - start) / 1e9; };
    size_t sent = 0;
    if (rate > 0) {
        std::string part = input.substr(0, static_cast<size_t>(rate * seconds));
        sent = run.peer().write_paced(part, rate, [] { return false; });
    } else {
        while (sent < input.size() && elapsed() < seconds) {
            size_t piece = std::min<size_t>(256, input.size() - sent);
            if (!run.peer().write(input.substr(sent, piece))) {
                break;
            }
            sent += piece;
        }
    }
    result.offered = input.substr(0, sent);
    // Every byte written has reached the receive callback (the pty still held some), and the
    // worker has read out every byte the buffer took.
    wait_progress([] { return rx_counts().offered; }, sent);
    wait_progress([] { return rx_counts().taken; }, rx_counts().offered - rx_counts().refused);
    RxCounts c = rx_counts();
    result.counts = c;
    result.seconds = static_cast<double>(c.last_offer_ns - c.first_offer_ns) / 1e9;
    if (result.seconds > 0) {
        result.offered_rate = static_cast<double>(c.offered - 1) / result.seconds;
    }
    if (c.refused > 0 && c.last_offer_ns > c.first_refused_ns) {
        result.drain_rate = static_cast<double>(c.taken_at_last_offer - c.taken_at_first_refusal) /
                            (static_cast<double>(c.last_offer_ns - c.first_refused_ns) / 1e9);
    }
    return result;
}

} // namespace harness
