// What the simulated firmware exports to packages: every contract name, a function with the
// handler its import stub runs, or a data object with its guest copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fap/core.h"

namespace sim::fap {

struct Export {
    const char* name;
    ImportHandler handler; // null for data
    uint32_t data = 0;     // guest address of a data object
};

// The calling device's table, with the data objects' guest copies made on first use.
const std::vector<Export>& firmware_exports();

// Makes the bridge's tables in the calling device before its firmware starts, so that they
// outlive the firmware's threads that read them (a device ends its parts newest first).
void make_bridge_tables();

// Makes view models live in guest memory (set before a package's app starts).
void use_guest_models();

} // namespace sim::fap
