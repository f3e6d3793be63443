// Where tools that watch the guest plug into the emulated cores: the debugger and line coverage.
// Each hook is null unless its tool was asked for, so a run without them pays one untaken branch
// per guest entry and firmware call, and its cores carry no extra Unicorn hooks.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

namespace sim::fap {

struct CoreHooks {
    // A core was made for the calling thread (add Unicorn hooks here); one slot per tool.
    void (*core_made[2])(uc_engine* uc) = {};
    // The calling thread starts running guest code on uc (nested entries included), and is done.
    void (*guest_enter)(uc_engine* uc) = nullptr;
    void (*guest_leave)(uc_engine* uc) = nullptr;
    // Guest code on uc called into the firmware through an import stub, and the call returns.
    void (*firmware_enter)(uc_engine* uc) = nullptr;
    void (*firmware_leave)(uc_engine* uc) = nullptr;
    // The calling thread's firmware call reaches these guest bytes (a buffer or a record it was
    // given a pointer to).
    void (*guest_span)(uint32_t address, uint32_t size) = nullptr;
    // The guest faulted on uc at pc; called before the device stops with the report, so that a
    // debugger can look first. uc's registers are those of the fault.
    void (*fault)(uc_engine* uc, const std::string& kind, uint32_t pc) = nullptr;
    // A tool may move the pc in the middle of a block (the debugger): --stats then counts
    // instruction by instruction, not a block at a time, and guest code at a branch to itself
    // spins there (to be stepped, broken on or interrupted) instead of waiting for a stop,
    // unless the tool says when it may wait:
    bool moves_pc = false;
    // True while the tool would let the calling thread's next instruction run as it is (no
    // step, breakpoint or halt): a core at a branch to itself then waits there, looking again
    // every few milliseconds, and spins on as soon as this turns false.
    bool (*may_idle)() = nullptr;
};

// The one set of hooks every core calls; set before any guest code runs.
CoreHooks& core_hooks();

} // namespace sim::fap
