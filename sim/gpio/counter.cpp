// The processor's cycle counter: 32 bits at 64 MHz, wrapping, starting from a settable value.
//
// Inside an edge's interrupt it reads what the pin's delivery set (the handler's own tick, the
// edge's plus the interrupt latency, exact to the tick); everywhere else it follows the
// simulated clock, and each read there costs the reader a little simulated time.
#include <atomic>
#include <optional>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/gpio/gpio_service.h"

namespace {

// The counter's value at boot, as --cycle-start set it.
struct CycleStart {
    std::atomic<uint32_t> value{sim::gpio::DEFAULT_CYCLE_START};
};

std::atomic<uint32_t>& start_value() {
    return sim::device_part<CycleStart>().value;
}

struct IrqReading {
    std::optional<uint32_t> value;
};
// Each context's own (an interrupt runs on the stack of the context that serves it).
std::optional<uint32_t>& irq_reading() {
    return sim::sched::context_local<IrqReading>().value;
}

} // namespace

namespace sim::gpio {

// 64 ticks per microsecond are 8 ticks per 125 ns.
uint64_t now_ticks() {
    uint64_t ns = uptime_ns();
    return ns / 125 * 8 + ns % 125 * 8 / 125;
}

// Saturates: a tick past the last nanosecond a 64-bit count holds (about 584 years) comes
// "never", which every waiter treats as a wait without end rather than a time long past.
uint64_t ticks_to_ns(uint64_t ticks) {
    unsigned __int128 ns =
        static_cast<unsigned __int128>(ticks / 8) * 125 + (ticks % 8 * 125 + 7) / 8;
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

uint32_t counter_at(uint64_t ticks) {
    return static_cast<uint32_t>(start_value().load() + ticks);
}

void set_cycle_start(uint32_t start) {
    start_value().store(start);
}

CounterReading::CounterReading(uint32_t reading)
    : had_previous_(irq_reading().has_value()), previous_(irq_reading().value_or(0)) {
    irq_reading() = reading;
}

CounterReading::~CounterReading() {
    if (had_previous_) {
        irq_reading() = previous_;
    } else {
        irq_reading().reset();
    }
}

} // namespace sim::gpio

extern "C" FuriHalCortexTimer furi_hal_cortex_timer_get(uint32_t timeout_us) {
    uint32_t now;
    if (sim::in_interrupt() && irq_reading().has_value()) {
        now = *irq_reading();
    } else {
        sim::sched::charge(sim::sched::CLOCK_READ_NS);
        sim::sched::point();
        now = sim::gpio::counter_at(sim::gpio::now_ticks());
    }
    FuriHalCortexTimer timer;
    timer.start = now;
    timer.value = timeout_us * 64;
    return timer;
}
