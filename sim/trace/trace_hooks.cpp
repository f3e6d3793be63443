// The wire hooks of the device side (see trace.h): two atomic loads when nobody observes.
#include "sim/trace/trace.h"

#include <atomic>

namespace sim::trace {
namespace {

// The two slots are independent, so setting or clearing one leaves the other's observer in place.
std::atomic<const Observer*> current{nullptr};
std::atomic<const Observer*> report{nullptr};

} // namespace

void set_observer(const Observer* observer) {
    // A hook that loaded the old pointer just before this store may still call through it, so the
    // old observer must outlive that call.
    current.store(observer);
}

void set_report_observer(const Observer* observer) {
    report.store(observer);
}

void pin_level(int pin, bool high, uint64_t ns) {
    // One load serves both the test and the call, so a concurrent change to null cannot slip
    // between them.
    if (const Observer* o = current.load(); o != nullptr) {
        o->pin_level(pin, high, ns);
    }
    if (const Observer* o = report.load(); o != nullptr) {
        o->pin_level(pin, high, ns);
    }
}

void uart_received(uint8_t byte, uint64_t ns, uint32_t baud) {
    // Only the observer itself is tested for null, so its function pointers must all be set.
    if (const Observer* o = current.load(); o != nullptr) {
        o->uart_received(byte, ns, baud);
    }
    if (const Observer* o = report.load(); o != nullptr) {
        o->uart_received(byte, ns, baud);
    }
}

void uart_sent(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud) {
    if (const Observer* o = current.load(); o != nullptr) {
        o->uart_sent(data, size, ns, baud);
    }
    if (const Observer* o = report.load(); o != nullptr) {
        o->uart_sent(data, size, ns, baud);
    }
}

} // namespace sim::trace
