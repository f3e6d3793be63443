// What a simulated peripheral is to the device: a name, its runner module (options, script
// commands, start, stop, status, keys), a reset to its power-on state, and an optional window of
// registers that the package core maps into the guest's address space.
//
// Each peripheral lives in a folder of its own (model, C shim, host port interface, module,
// tests) and defines one Peripheral; sim/board.cpp lists them, and that list is the device.
// Every function works on the calling thread's device (sim/core/device_object.h).
#pragma once

#include <cstdint>
#include <span>

#include "sim/module.h"

namespace sim {

// Registers at [base, base + size) of the guest's address space: reads and writes of the
// package core reach them there. offset is from base; size is 1, 2 or 4 bytes. They run on the
// guest's thread, whose current device is the one to read, and may come from inside an
// interrupt the peripheral itself delivers (an edge's callback reading the port), so they must
// not take a lock that delivery holds.
struct MemoryWindow {
    uint32_t base = 0;
    uint32_t size = 0; // 0: the peripheral has no window
    uint64_t (*read)(uint32_t offset, unsigned size) = nullptr;
    void (*write)(uint32_t offset, unsigned size, uint64_t value) = nullptr;
};

struct Peripheral {
    const char* name;
    const Module* module;
    // Back to the state it has at power-on, before a boot; nullptr when it has none to lose.
    void (*reset)();
    MemoryWindow window;
};

// The board: every peripheral of the simulated device, in boot order.
std::span<const Peripheral* const> board();

} // namespace sim
