// The table of simulated peripherals the runner and the tests boot. One line per peripheral.
#include "sim/module.h"

namespace sim {

extern const Module trace_module; // first: it sees the others from boot to stop
extern const Module gpio_module;
extern const Module uart_module;
extern const Module storage_module;
extern const Module notification_module;
extern const Module render_module;

static const Module* const kModules[] = {
    &trace_module,   &gpio_module,         &uart_module,
    &storage_module, &notification_module, &render_module,
    nullptr, // keeps the table valid while it has no peripheral
};

std::span<const Module* const> modules() {
    std::span<const Module* const> all(kModules);
    return all.first(all.size() - 1);
}

} // namespace sim
