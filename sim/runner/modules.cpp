// The table of runner modules: the core's options and commands, the expectations, then every
// simulated peripheral the runner and the tests boot. One line each.
#include "sim/module.h"

namespace sim {

extern const Module core_module;
extern const Module expect_module;
extern const Module trace_module;  // before the peripherals: it sees them from boot to stop
extern const Module report_module; // the same
extern const Module gpio_module;
extern const Module uart_module;
extern const Module storage_module;
extern const Module notification_module;
extern const Module render_module;

static const Module* const MODULES[] = {
    &core_module, &expect_module,  &trace_module,        &report_module, &gpio_module,
    &uart_module, &storage_module, &notification_module, &render_module,
};

std::span<const Module* const> modules() {
    return MODULES;
}

} // namespace sim
