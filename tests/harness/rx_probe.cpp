// The receive-buffer probe (see rx_probe.h): __wrap_ versions of the two stream buffer calls
// Corvash's receive path makes, each forwarding to the firmware's own (__real_). Interrupts run
// only at switch points, so counting each call's bytes before its caller's next switch point
// keeps the fill level exact; the lock is for the test's own thread reading the counts.
#include "tests/harness/rx_probe.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/furi.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"

// Counts what crosses the stream buffer and can stop the reader, by standing in for the two calls.
// Each interrupt-time send goes to the real function first; its result splits the offered bytes
// into stored and refused, and the receive wrapper adds what was taken. Bytes waiting are
// therefore offered less refused less taken, with no query to the buffer. Tests read copies of
// these totals, and the gate pairs a hold flag set by the test with a waiting flag set by the
// reader.
extern "C" size_t __real_furi_stream_buffer_send(FuriStreamBuffer* buffer, const void* data,
                                                 size_t length, uint32_t timeout);
extern "C" size_t __real_furi_stream_buffer_receive(FuriStreamBuffer* buffer, void* data,
                                                    size_t length, uint32_t timeout);

namespace harness {
namespace {

// The flags, counts and runs are touched only with mutex held. gate_changed is waited on and
// notified with it released, because the wait predicates lock it themselves.
struct Probe {
    std::mutex mutex;                  // never held across a switch point
    sim::sched::WaitList gate_changed; // the held reader and the test wait on the core
    RxCounts counts;
    std::vector<std::pair<uint64_t, uint64_t>> refused_runs;
    bool hold = false;
    bool reader_waiting = false;
};

Probe& probe() {
    static Probe instance;
    return instance;
}

} // namespace

RxCounts rx_counts() {
    Probe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.counts;
}

std::vector<std::pair<uint64_t, uint64_t>> rx_refused_runs() {
    Probe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.refused_runs;
}

// Copies the gaps between refused runs. With 10 bytes offered and runs (3,2) and (8,1), it keeps
// bytes 0-2, 5-7 and 9. The indices match only if offered starts at the first byte counted since
// the last reset.
std::string rx_accepted(const std::string& offered) {
    std::string accepted;
    accepted.reserve(offered.size());
    uint64_t at = 0;
    for (const auto& [first, count] : rx_refused_runs()) {
        if (first >= offered.size()) {
            break;
        }
        accepted.append(offered, at, first - at);
        at = first + count;
    }
    if (at < offered.size()) {
        accepted.append(offered, at, std::string::npos);
    }
    return accepted;
}

// The gate is left as it was: a held reader stays held.
void rx_reset() {
    Probe& p = probe();
    std::lock_guard lock(p.mutex);
    p.counts = RxCounts{};
    p.refused_runs.clear();
}

void rx_hold_reader(bool held) {
    Probe& p = probe();
    {
        std::lock_guard lock(p.mutex);
        p.hold = held;
    }
    p.gate_changed.notify_all();
}

bool rx_reader_waiting(uint32_t timeout_ms) {
    Probe& p = probe();
    return sim::sched::wait_until(p.gate_changed, sim::sched::deadline_after_ms(timeout_ms, false),
                                  [&] {
                                      std::lock_guard lock(p.mutex);
                                      return p.reader_waiting;
                                  });
}

} // namespace harness

using harness::probe;

extern "C" size_t __wrap_furi_stream_buffer_send(FuriStreamBuffer* buffer, const void* data,
                                                 size_t length, uint32_t timeout) {
    if (!sim::in_interrupt()) {
        return __real_furi_stream_buffer_send(buffer, data, length, timeout);
    }
    auto& p = probe();
    std::lock_guard lock(p.mutex);
    size_t stored = __real_furi_stream_buffer_send(buffer, data, length, timeout);
    auto& c = p.counts;
    uint64_t now = sim::uptime_ns();
    // Zero offered marks the first offer, so this test must come before the total grows below.
    if (c.offered == 0) {
        c.first_offer_ns = now;
    }
    c.last_offer_ns = now;
    c.taken_at_last_offer = c.taken;
    if (stored < length && c.refused == 0) {
        c.first_refused_ns = now;
        c.taken_at_first_refusal = c.taken;
    }
    if (stored < length) {
        // Bytes waiting once the stored part is in. With 100 offered, none refused, 40 taken and 4
        // of 8 new bytes stored, that is 100 + 4 - 0 - 40 = 64.
        uint64_t waiting = c.offered + stored - c.refused - c.taken;
        c.refused_fill_min = std::min(c.refused_fill_min, waiting);
        c.refused_fill_max = std::max(c.refused_fill_max, waiting);
    }
    for (size_t i = stored; i < length; ++i) {
        uint64_t index = c.offered + i;
        // A refused byte that directly follows the last run extends it, even across calls. In the
        // example above, bytes 104 to 107 become the single run (104, 4).
        if (!p.refused_runs.empty() &&
            p.refused_runs.back().first + p.refused_runs.back().second == index) {
            ++p.refused_runs.back().second;
        } else {
            p.refused_runs.emplace_back(index, 1);
        }
        if (c.first_refused == UINT64_MAX) {
            c.first_refused = index;
        }
    }
    c.offered += length;
    c.refused += length - stored;
    uint64_t fill = c.offered - c.refused - c.taken;
    if (fill > c.peak_fill) {
        c.peak_fill = fill;
    }
    return stored;
}

extern "C" size_t __wrap_furi_stream_buffer_receive(FuriStreamBuffer* buffer, void* data,
                                                    size_t length, uint32_t timeout) {
    auto& p = probe();
    std::unique_lock lock(p.mutex);
    if (p.hold) {
        p.reader_waiting = true;
        lock.unlock();
        p.gate_changed.notify_all();
        sim::sched::wait_until(p.gate_changed, sim::sched::NEVER, [&] {
            std::lock_guard held(p.mutex);
            return !p.hold;
        });
        lock.lock();
        p.reader_waiting = false;
    }
    // Unlocked across the read: it is a switch point, and the receive interrupt that runs
    // there (or while the reader waits) stores its bytes through the probe. The fill level
    // stays exact, as the count below is made before the reader's next switch point.
    lock.unlock();
    size_t taken = __real_furi_stream_buffer_receive(buffer, data, length, timeout);
    lock.lock();
    p.counts.taken += taken;
    if (taken > 0) {
        ++p.counts.reads;
    }
    return taken;
}
