// The program on the other end of UART 0's pseudo-terminal, for the fault and load tests and
// the benchmarks: it writes to the line (all at once, or paced to a rate of its own) and a
// reader thread of its own takes everything that comes back, with the time of each read, so
// the simulator never sees a peer that stopped listening.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/scheduler.h"

namespace harness {

// No progress at all for this long means something hangs.
constexpr uint32_t STALL_MS = 15000;

// A paced stream writes what falls due within this much time at once. A write per byte (one
// every 96 us at 90 % of the line rate) cost more CPU than the device it fed; a millisecond
// of the line is about eleven bytes, which the 2048-byte receive buffer does not notice.
constexpr uint64_t PACE_GRAIN_NS = 1'000'000;

class SerialPeer {
  public:
    // Opens the pty's slave side raw, discarding whatever the console wrote before. error()
    // says why it failed.
    explicit SerialPeer(const std::string& path);
    ~SerialPeer();
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    const std::string& error() const { return error_; }

    // Writes every byte, waiting while the line holds the writer back.
    bool write(const std::string& bytes);
    // Waits up to timeout_ms for the pty to have room for more; true once it has. A writer that
    // must stop on a signal of its own waits here, not inside a write the line holds back.
    bool wait_writable(int timeout_ms) const;
    // Writes bytes_per_second on average on an absolute schedule (so that the rate is exact
    // whatever the host's sleep granularity): each write goes when its first byte falls due and
    // carries the bytes due within PACE_GRAIN_NS after that, at most that much early. Stops
    // early once stop() returns true (checked between writes); returns the count written.
    template <typename Stop>
    size_t write_paced(const std::string& bytes, double bytes_per_second, Stop stop);

    // Everything received so far, and its size.
    std::string received() const;
    size_t received_size() const;
    // Waits until at least count bytes have come back; false once nothing more has come for
    // stall_ms (a hang, not a slow machine: a loaded host slows the line, it does not stop it).
    bool wait_received(size_t count, uint32_t stall_ms = STALL_MS) const;
    // Waits until nothing has come back for quiet_ms (at most limit_ms); true when it went quiet.
    bool wait_quiet(uint32_t quiet_ms, uint32_t limit_ms) const;
    // Host monotonic time (ns) at which the count-th received byte (0-based) arrived.
    uint64_t arrival_ns(size_t index) const;

    // Host monotonic nanoseconds, the clock of arrival_ns.
    static uint64_t now_ns();

  private:
    void read_loop();
    // Sleeps until now_ns() reaches due_ns; returns now_ns() then.
    static uint64_t sleep_until(uint64_t due_ns);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string error_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::string received_;
    std::vector<std::pair<size_t, uint64_t>> arrivals_; // (received size after a read, time)
    std::thread reader_;
};

template <typename Stop>
size_t SerialPeer::write_paced(const std::string& bytes, double bytes_per_second, Stop stop) {
    // Off the core once for the whole stream: leaving and taking it again for every write would
    // start and end a host thread of the device's each time.
    sim::sched::OffCore off;
    uint64_t start = now_ns();
    double spacing_ns = 1e9 / bytes_per_second;
    auto due = [&](size_t index) {
        return start + static_cast<uint64_t>(static_cast<double>(index) * spacing_ns);
    };
    size_t written = 0;
    while (written < bytes.size() && !stop()) {
        uint64_t now = sleep_until(due(written));
        // The bytes due by now and those due within the grain go together: the line carries
        // them at its own rate, so the device sees the rate asked for over any grain of time.
        size_t count = 1;
        while (written + count < bytes.size() && due(written + count) <= now + PACE_GRAIN_NS) {
            ++count;
        }
        if (!write(bytes.substr(written, count))) {
            break;
        }
        written += count;
    }
    return written;
}

} // namespace harness
