// The table of runner modules: the runner's own (the core's options and commands, the
// expectations, the trace and the report), then the module of every peripheral on the board
// (sim/board.cpp), in the board's order. A new peripheral's module joins through its board line.
#include <vector>

#include "sim/module.h"
#include "sim/peripheral.h"

namespace sim {

extern const Module core_module;
extern const Module expect_module;
extern const Module trace_module;  // before the peripherals: it sees them from boot to stop
extern const Module report_module; // the same

namespace {

const Module* const RUNNER_MODULES[] = {&core_module, &expect_module, &trace_module,
                                        &report_module};

std::vector<const Module*> all_modules() {
    std::vector<const Module*> all(std::begin(RUNNER_MODULES), std::end(RUNNER_MODULES));
    for (const Peripheral* peripheral : board()) {
        if (peripheral->module != nullptr) {
            all.push_back(peripheral->module);
        }
    }
    return all;
}

} // namespace

std::span<const Module* const> modules() {
    // Made once from constant tables, and never changed.
    static const std::vector<const Module*> all = all_modules();
    return all;
}

} // namespace sim
