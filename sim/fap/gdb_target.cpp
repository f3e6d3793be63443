// The debugger's view of the cores (see gdb_target.h). Every guest instruction passes the code
// hook, which is where a thread stops: for a breakpoint at its address, at the end of a step, or
// because another thread stopped. Memory hooks catch guest accesses to watched memory; the
// firmware's own writes into watched guest memory (a message copied into the caller's buffer)
// are found by comparing the watched bytes around each firmware call that reached them.
#include "sim/fap/gdb_target.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/fap/core.h"
#include "sim/fap/core_hooks.h"
#include "sim/fap/guest_memory.h"

namespace sim::fap::gdb {
namespace {

// A pending stop is reported only once no thread is in Guest. A thread in Firmware counts as
// stopped, because it parks at the code hook before it runs another guest instruction. Out means
// no engine is nested on the thread.
enum class Where { Out, Guest, Firmware, Parked };

// Covers [address, address + size); type is 'r' for reads, 'w' for writes or 'a' for both.
struct Watch {
    char type = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

struct Span {
    uint32_t address = 0;
    uint32_t size = 0;
};

// What a firmware call may write for its caller: the watched bytes when it began and the guest
// memory it reached (the buffers and records it was given).
struct FirmwareCall {
    // Copies rather than pointers, since the debugger may change the watch table during the call.
    // The old contents lie in bytes back to back in the same order, so summing the sizes gives
    // each offset.
    std::vector<Watch> watches;
    std::vector<uint8_t> bytes;
    std::vector<Span> spans;
};

struct Thread {
    int id = 0;
    std::string name;
    std::vector<uc_engine*> engines; // nesting, innermost last
    Where where = Where::Out;
    std::atomic<int> action{static_cast<int>(Action::Continue)};
    std::atomic<bool> stepping{
        false}; // stop at the next instruction (after skipping step_skip); the server clears it
    int step_skip = 0;
    uint32_t last_pc = 0;
    // While parked: the registers as the debugger sees and edits them.
    uint32_t regs[17] = {};
    uint64_t d[16] = {};
    uint32_t fpscr = 0;
    bool dirty = false;
    // The last park dropped translations of the engine it stopped in: the block it stopped in
    // may be the one patched, so it is translated again from the stop.
    bool code_patched = false;
    bool restarting = false; // the pc was written to translate again; its hook comes once more
    std::vector<FirmwareCall> calls; // the firmware calls in progress, innermost last
};

constexpr int MAX_BREAKPOINTS = 64;
constexpr int MAX_WATCHPOINTS = 8;

// The order is that of Thread::regs, so index 15 is the pc and 16 the xPSR.
const int CORE_IDS[17] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

// Tells one device's debugger target from a later one's, for a context that outlives a device
// (a host thread that ran guest code in several).
std::atomic<uint64_t> next_target_serial{1};

struct Target {
    // Every thread the debugger listed goes with its device.
    ~Target() {
        for (Thread* thread : threads) {
            delete thread;
        }
    }
    const uint64_t serial = next_target_serial.fetch_add(1);
    std::mutex m;
    std::condition_variable resumed; // parked threads wait on it
    std::condition_variable changed; // the server waits on it for threads to stop
    std::vector<Thread*> threads;    // every thread that ever ran guest code
    int next_id = 1;
    std::atomic<bool> halting{false};
    bool ending = false; // the run ends: parked threads leave once their guest code is stopped
    bool event_pending = false;
    bool interrupt_pending = false;
    bool interrupt = false;
    StopEvent event;
    Action others = Action::Continue;
    bool attached = false;
    uint64_t attaches = 0; // debuggers that have attached so far, gone or not
    bool wait_first = false;
    bool first_seen = false;
    int wake_fd = -1;
    std::atomic<int> breakpoint_count{0};
    uint32_t breakpoints[MAX_BREAKPOINTS] = {};
    std::atomic<int> watch_count{0};
    Watch watches[MAX_WATCHPOINTS];
    bool enabled = false;
    // Headless, how long the first entry waits for a debugger (0: for ever), and what ends the
    // run when none came.
    uint32_t attach_wait_ms = 0;
    void (*no_debugger)(uint32_t waited_ms) = nullptr;
    void (*fault_seen)(int status) = nullptr;
    // The debugger wrote into the package's code: every engine drops what it translated from
    // [patched_low, patched_high) before it runs again. Each engine does it on its own thread
    // (an engine is not to be touched while another thread may run it), so a write bumps the
    // epoch and each engine catches up when its thread next runs it.
    std::atomic<uint64_t> code_epoch{0};
    uint32_t patched_low = UINT32_MAX;
    uint32_t patched_high = 0;
};

Target& target() {
    return device_part<Target>();
}

struct Me {
    Thread* thread = nullptr;
    uint64_t target = 0; // the serial of the target that lists it
};
// The calling context's thread as the debugger lists it (each context's own), in the calling
// device's target: one a context kept from an earlier device is forgotten, not reused.
Thread*& my_thread() {
    Me& me = sim::sched::context_local<Me>();
    uint64_t serial = target().serial;
    if (me.target != serial) {
        me.thread = nullptr;
        me.target = serial;
    }
    return me.thread;
}

// The calling thread's engines and the code epoch each has caught up with.
struct MyEngines {
    std::vector<std::pair<uc_engine*, uint64_t>> engines;
};
std::vector<std::pair<uc_engine*, uint64_t>>& engines_of_context() {
    return sim::sched::context_local<MyEngines>().engines;
}

// Drops uc's stale translations if the code changed since it last looked; true when it did.
// Only on the thread that runs uc; t.m held.
bool catch_up(Target& t, uc_engine* uc) {
    auto& my_engines = engines_of_context();
    uint64_t epoch = t.code_epoch.load();
    for (auto& [engine, seen] : my_engines) {
        if (engine != uc) {
            continue;
        }
        if (seen == epoch) {
            return false;
        }
        seen = epoch;
        // The control reads its bounds as 64-bit variadic arguments.
        uc_ctl_remove_cache(uc, uint64_t{t.patched_low}, uint64_t{t.patched_high});
        return true;
    }
    my_engines.emplace_back(uc, epoch);
    return false;
}

// Signals in two ways: the condition for a server blocked in wait_stop, and one byte on wake_fd
// for one waiting on the descriptor.
void wake(Target& t) {
    t.changed.notify_all();
    if (t.wake_fd >= 0) {
        char byte = 1;
        ssize_t written = write(t.wake_fd, &byte, 1);
        (void)written; // a full pipe already wakes the server
    }
}

// Threads that are Out are treated as unknown, so an id from an earlier stop may no longer
// resolve. The caller holds t.m, and so it does for the other helpers that take a Target.
Thread* find(Target& t, int id) {
    for (Thread* thread : t.threads) {
        if (thread->id == id && thread->where != Where::Out) {
            return thread;
        }
    }
    return nullptr;
}

// The caller's pc replaces the one read from the engine, as the hooks know exactly which
// instruction they stopped at. Edits not yet restored are overwritten and dirty is cleared.
void save_registers(Thread& thread, uc_engine* uc, uint32_t pc) {
    void* pointers[17];
    for (int i = 0; i < 17; ++i) {
        pointers[i] = &thread.regs[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(CORE_IDS), pointers, 17);
    for (int i = 0; i < 16; ++i) {
        uc_reg_read(uc, UC_ARM_REG_D0 + i, &thread.d[i]);
    }
    uc_reg_read(uc, UC_ARM_REG_FPSCR, &thread.fpscr);
    thread.regs[REG_PC] = pc;
    thread.dirty = false;
}

void restore_registers(Thread& thread, uc_engine* uc, uint32_t pc) {
    for (int i = 0; i < 17; ++i) {
        // Writing the pc makes the engine leave its block; only do it when it changed.
        if (i != REG_PC || thread.regs[REG_PC] != pc) {
            uc_reg_write(uc, CORE_IDS[i], &thread.regs[i]);
        }
    }
    for (int i = 0; i < 16; ++i) {
        uc_reg_write(uc, UC_ARM_REG_D0 + i, &thread.d[i]);
    }
    uc_reg_write(uc, UC_ARM_REG_FPSCR, &thread.fpscr);
}

// Holds the calling thread until the debugger lets it run; returns the action it got.
Action park(Target& t, std::unique_lock<std::mutex>& lock, Thread& thread, uint32_t pc) {
    Where was = thread.where;
    uc_engine* uc = thread.engines.empty() ? nullptr : thread.engines.back();
    if (uc != nullptr) {
        save_registers(thread, uc, pc);
    }
    thread.where = Where::Parked;
    wake(t);
    sched::debugger_hold(true);
    t.resumed.wait(lock, [&] {
        return t.ending ||
               (!t.halting.load() && thread.action.load() != static_cast<int>(Action::Stop));
    });
    if (t.ending) {
        // The core's ending comes right after the debugger is told (end_guests): once it has
        // asked this core to stop, the engine stops before the instruction held here runs.
        while (!guests_ended()) {
            t.resumed.wait_for(lock, std::chrono::milliseconds(1));
        }
        // Nothing of the debugger's holds any thread now: a caller that would park again on
        // the halt or its thread's stop returns instead, and no new stop is waited for.
        t.halting.store(false);
        thread.action.store(static_cast<int>(Action::Continue));
    }
    sched::debugger_hold(false);
    thread.code_patched = false;
    for (uc_engine* engine : thread.engines) {
        if (catch_up(t, engine) && engine == uc) {
            thread.code_patched = true;
        }
    }
    if (thread.dirty && uc != nullptr) {
        restore_registers(thread, uc, pc);
    }
    thread.where = was;
    auto action = static_cast<Action>(thread.action.load());
    if (action == Action::Step) {
        thread.stepping = true;
        thread.step_skip = 0;
    }
    return action;
}

// Records a stop event for the calling thread; false when another thread's stop came first.
bool raise(Target& t, Thread& thread, StopEvent event) {
    // The first stop wins. A caller that gets false parks for the other stop and may then try its
    // own again.
    if (t.halting.load()) {
        return false;
    }
    event.thread = thread.id;
    t.event = event;
    t.event_pending = true;
    t.halting.store(true);
    wake(t);
    return true;
}

bool breakpoint_at(Target& t, uint32_t address) {
    int count = t.breakpoint_count.load();
    for (int i = 0; i < count; ++i) {
        if (t.breakpoints[i] == address) {
            return true;
        }
    }
    return false;
}

// After a park that dropped this engine's translations, the rest of the block it stopped in
// would still run as translated before: writing the pc makes the engine translate again from
// the stop, where this hook runs once more, so a step lets that first visit pass.
void retranslate_from(Thread& thread, uint32_t address) {
    if (!thread.code_patched || thread.engines.empty()) {
        return;
    }
    thread.code_patched = false;
    uint32_t pc = address | 1u;
    uc_reg_write(thread.engines.back(), UC_ARM_REG_PC, &pc);
    if (thread.stepping) {
        thread.step_skip = 1;
    }
    thread.restarting = true;
}

void code_slow(Target& t, Thread& thread, uint32_t address) {
    std::unique_lock lock(t.m);
    if (thread.restarting) {
        // The same instruction again, now translated afresh: what stopped here has been seen.
        thread.restarting = false;
        if (thread.stepping && thread.step_skip > 0) {
            --thread.step_skip;
            return;
        }
        if (!thread.stepping && !t.halting.load() &&
            thread.action.load() != static_cast<int>(Action::Stop)) {
            return;
        }
    }
    while (true) {
        if (t.halting.load() || thread.action.load() == static_cast<int>(Action::Stop)) {
            if (park(t, lock, thread, address) == Action::Step) {
                retranslate_from(thread, address);
                return; // this instruction runs; the next one stops
            }
            retranslate_from(thread, address);
            if (thread.restarting) {
                return;
            }
            continue;
        }
        StopEvent event;
        if (thread.stepping) {
            if (thread.step_skip > 0) {
                --thread.step_skip;
                return;
            }
        } else if (breakpoint_at(t, address)) {
            event.breakpoint = true;
        } else {
            return;
        }
        if (!raise(t, thread, event)) {
            continue;
        }
        thread.stepping = false;
        park(t, lock, thread, address);
        retranslate_from(thread, address);
        return;
    }
}

// Something of the debugger's may stop the thread at its next instruction (a step, a restart,
// a halt, a stop asked of it, a breakpoint): code_hook then looks closer.
inline bool wants_instruction(const Target& t, const Thread& thread) {
    return thread.stepping || thread.restarting || t.halting.load(std::memory_order_acquire) ||
           thread.action.load(std::memory_order_relaxed) != static_cast<int>(Action::Continue) ||
           t.breakpoint_count.load(std::memory_order_relaxed) != 0;
}

// Nothing of the debugger's would stop the calling thread at its next instruction: a core at a
// branch to itself then waits instead of spinning.
bool may_idle() {
    Thread* thread = my_thread();
    return thread != nullptr && !wants_instruction(target(), *thread);
}

void code_hook(uc_engine*, uint64_t address, uint32_t, void*) {
    Thread*& me = my_thread();
    Thread* thread = me;
    if (thread == nullptr) {
        return;
    }
    auto pc = static_cast<uint32_t>(address);
    thread->last_pc = pc;
    Target& t = target();
    if (wants_instruction(t, *thread)) {
        code_slow(t, *thread, pc);
    }
}

// The watchpoint [address, address + size) touches for an access of this type, or null.
const Watch* watch_for(Target& t, bool write, uint32_t address, uint32_t size) {
    int count = t.watch_count.load();
    for (int i = 0; i < count; ++i) {
        const Watch& w = t.watches[i];
        bool kind = w.type == 'a' || (write ? w.type == 'w' : w.type == 'r');
        // Half-open ranges overlap. With a watch at 0x10 of 4 bytes, a 2-byte access at 0x12 hits
        // (0x12 < 0x14 and 0x10 < 0x14), while one at 0x14 does not.
        if (kind && address < w.address + w.size && w.address < address + size) {
            return &w;
        }
    }
    return nullptr;
}

void memory_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void*) {
    Thread*& me = my_thread();
    Target& t = target();
    Thread* thread = me;
    if (thread == nullptr || t.watch_count.load(std::memory_order_relaxed) == 0) {
        return;
    }
    bool write = type == UC_MEM_WRITE;
    auto at = static_cast<uint32_t>(address);
    std::unique_lock lock(t.m);
    while (true) {
        if (t.halting.load()) {
            if (park(t, lock, *thread, thread->last_pc) == Action::Step) {
                return;
            }
            continue;
        }
        const Watch* w = watch_for(t, write, at, static_cast<uint32_t>(size));
        if (w == nullptr) {
            return;
        }
        StopEvent event;
        event.watch_kind = w->type;
        event.watch_address = std::max(at, w->address);
        if (raise(t, *thread, event)) {
            park(t, lock, *thread, thread->last_pc);
            return;
        }
    }
}

void core_made(uc_engine* uc) {
    auto& my_engines = engines_of_context();
    my_engines.emplace_back(uc, target().code_epoch.load());
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), nullptr, 1, 0);
    uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(memory_hook), nullptr, WINDOW_BASE,
                uint64_t{WINDOW_BASE} + WINDOW_SIZE - 1);
}

void guest_enter(uc_engine* uc) {
    Thread*& me = my_thread();
    Target& t = target();
    std::unique_lock lock(t.m);
    if (me == nullptr) {
        me = new Thread; // lives as long as the device's target, which lists it
        me->id = t.next_id++;
        t.threads.push_back(me);
    }
    if (me->engines.empty()) {
        me->name = current_thread_name();
        me->action.store(static_cast<int>(t.others));
        me->stepping = false;
    }
    me->engines.push_back(uc);
    me->where = Where::Guest;
    catch_up(t, uc);
    if (t.wait_first && !t.first_seen) {
        // Held before its first instruction until a debugger is there to see it; headless, a
        // debugger that never comes ends the run instead of holding it for ever. One that came
        // and went before this (a client that only read the server's files) has come: the
        // entry runs on, as after its detach.
        t.first_seen = true;
        sched::debugger_hold(true);
        auto attached = [&] { return t.attaches > 0; };
        if (t.attach_wait_ms == 0) {
            t.changed.wait(lock, attached);
        } else if (!t.changed.wait_for(lock, std::chrono::milliseconds(t.attach_wait_ms),
                                       attached)) {
            lock.unlock();
            t.no_debugger(t.attach_wait_ms);
        }
        sched::debugger_hold(false);
        // Only a debugger still there is shown the first instruction.
        if (lock.owns_lock() && t.attached && !t.halting.load()) {
            t.halting.store(true);
            t.interrupt_pending = true;
            t.interrupt = false;
        }
    }
}

// The guest function returned to the firmware's return point. The core stops there without
// running its hooks past the first, so a breakpoint there (a finish out of a function the
// firmware called) is taken here, with the registers of the return.
void stop_at_return(Target& t, std::unique_lock<std::mutex>& lock, uc_engine* uc) {
    Thread*& me = my_thread();
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if ((pc & ~1u) != RETURN_ADDRESS) {
        return;
    }
    while (true) {
        if (t.halting.load() || me->action.load() == static_cast<int>(Action::Stop)) {
            park(t, lock, *me, RETURN_ADDRESS);
            return; // another thread's stop: what this one does next it does as it leaves
        }
        if (me->stepping || !breakpoint_at(t, RETURN_ADDRESS)) {
            return;
        }
        StopEvent event;
        event.breakpoint = true;
        if (raise(t, *me, event)) {
            park(t, lock, *me, RETURN_ADDRESS);
            return;
        }
    }
}

void guest_leave(uc_engine* uc) {
    Thread*& me = my_thread();
    Target& t = target();
    std::unique_lock lock(t.m);
    if (me == nullptr || me->engines.empty()) {
        return;
    }
    if (t.attached) {
        stop_at_return(t, lock, uc);
    }
    me->engines.pop_back();
    me->where = me->engines.empty() ? Where::Out : Where::Firmware;
    if (me->where == Where::Out && me->stepping) {
        // The step left the guest: stop the next guest code anywhere, as an interrupt would.
        me->stepping = false;
        if (!t.halting.load()) {
            t.halting.store(true);
            t.interrupt_pending = true;
            t.interrupt = false;
        }
    }
    wake(t);
}

void firmware_enter(uc_engine*) {
    Thread*& me = my_thread();
    Target& t = target();
    std::lock_guard lock(t.m);
    if (me == nullptr) {
        return;
    }
    me->where = Where::Firmware;
    FirmwareCall call;
    for (int i = 0; i < t.watch_count.load(); ++i) {
        const Watch& w = t.watches[i];
        const auto* bytes = static_cast<const uint8_t*>(host_span(w.address, w.size));
        if (w.type != 'r' && bytes != nullptr) {
            call.watches.push_back(w);
            call.bytes.insert(call.bytes.end(), bytes, bytes + w.size);
        }
    }
    me->calls.push_back(std::move(call));
    wake(t);
}

void guest_span(uint32_t address, uint32_t size) {
    Thread*& me = my_thread();
    if (me != nullptr && !me->calls.empty()) {
        me->calls.back().spans.push_back({address, size});
    }
}

// The first watched range the call changed and reached; null when none.
const Watch* written_by(const FirmwareCall& call) {
    size_t offset = 0;
    for (const Watch& w : call.watches) {
        const auto* now = static_cast<const uint8_t*>(host_span(w.address, w.size));
        // Compares contents, so a write that stores the same bytes again is not noticed.
        bool changed = now != nullptr && std::memcmp(now, call.bytes.data() + offset, w.size) != 0;
        // Advances for unchanged watches too, otherwise the next one would be compared with the
        // wrong saved bytes.
        offset += w.size;
        for (const Span& span : call.spans) {
            // Another thread's call may have written it meanwhile: only this call's reach counts.
            if (changed && span.address < w.address + w.size &&
                w.address < span.address + span.size) {
                return &w;
            }
        }
    }
    return nullptr;
}

void firmware_leave(uc_engine*) {
    Thread*& me = my_thread();
    Target& t = target();
    std::unique_lock lock(t.m);
    if (me == nullptr || me->calls.empty()) {
        return;
    }
    me->where = Where::Guest;
    FirmwareCall call = std::move(me->calls.back());
    me->calls.pop_back();
    const Watch* w = written_by(call);
    if (w == nullptr) {
        return;
    }
    // The firmware wrote it for this call: stop at the call, so that a step ends on the guest
    // instruction after it.
    StopEvent event;
    event.watch_kind = w->type;
    event.watch_address = w->address;
    if (raise(t, *me, event) && park(t, lock, *me, me->last_pc) == Action::Step) {
        me->step_skip = 1;
    }
}

// Chooses the signal from the wording of the fault, first match first. Comparing find with 0 tests
// for a prefix, whereas "memory" may stand anywhere in the text.
Stop fault_signal(uc_engine* uc, const std::string& kind, uint32_t pc) {
    if (kind == "undefined instruction") {
        return Stop::Ill;
    }
    if (kind == "unhandled processor exception") {
        uint8_t code[2] = {};
        // Thumb bkpt is 0xBExx, stored low byte first, so the second byte identifies it: bkpt 0 is
        // 00 BE. Bit 0 of the pc is the Thumb flag and is cleared for the read.
        if (uc_mem_read(uc, pc & ~1u, code, 2) == UC_ERR_OK && code[1] == 0xBE) {
            return Stop::Trap; // bkpt
        }
        return Stop::Ill;
    }
    if (kind.find("memory") != std::string::npos || kind.find("stack overflow") == 0 ||
        kind.find("write to") == 0 || kind.find("read of") == 0 ||
        kind.find("instruction fetch") == 0) {
        return Stop::Segv;
    }
    return Stop::Abort;
}

void fault(uc_engine* uc, const std::string& kind, uint32_t pc) {
    Thread*& me = my_thread();
    Target& t = target();
    std::unique_lock lock(t.m);
    if (!t.attached || me == nullptr) {
        return;
    }
    if (me->engines.empty() || me->engines.back() != uc) {
        me->engines.push_back(uc);
    }
    me->where = Where::Guest;
    StopEvent event;
    event.kind = fault_signal(uc, kind, pc);
    while (!raise(t, *me, event)) {
        park(t, lock, *me, pc);
    }
    park(t, lock, *me, pc);
    void (*seen)(int status) = t.fault_seen;
    lock.unlock();
    // The run ends with the report as it would without a debugger.
    if (seen != nullptr) {
        seen(3);
    }
}

} // namespace

void enable(bool wait_first, uint32_t attach_wait_ms, void (*no_debugger)(uint32_t waited_ms)) {
    Target& t = target();
    t.enabled = true;
    t.wait_first = wait_first;
    t.attach_wait_ms = no_debugger != nullptr ? attach_wait_ms : 0;
    t.no_debugger = no_debugger;
    CoreHooks& hooks = core_hooks();
    hooks.core_made[0] = core_made;
    hooks.moves_pc = true;
    hooks.may_idle = may_idle;
    hooks.guest_enter = guest_enter;
    hooks.guest_leave = guest_leave;
    hooks.firmware_enter = firmware_enter;
    hooks.firmware_leave = firmware_leave;
    hooks.guest_span = guest_span;
    hooks.fault = fault;
}

void set_fault_seen(void (*seen)(int status)) {
    Target& t = target();
    std::lock_guard lock(t.m);
    t.fault_seen = seen;
}

bool enabled() {
    return target().enabled;
}

// Only the d registers are 8 bytes wide; the core registers, xPSR and FPSCR take 4. Buffers for
// read_register and write_register must have this size.
int register_size(int regnum) {
    return regnum >= REG_D0 && regnum < REG_FPSCR ? 8 : 4;
}

void set_attached(bool attached) {
    Target& t = target();
    std::lock_guard lock(t.m);
    t.attached = attached;
    t.attaches += attached ? 1 : 0;
    t.changed.notify_all();
}

void set_wake_fd(int fd) {
    target().wake_fd = fd;
}

void Session::request_stop(bool interrupt) {
    Target& t = target();
    std::lock_guard lock(t.m);
    // One stop is reported once: a request is dropped while another stop still waits to be
    // collected.
    if (t.event_pending || t.interrupt_pending) {
        return;
    }
    t.halting.store(true);
    t.interrupt_pending = true;
    t.interrupt = interrupt;
    wake(t);
}

bool Session::wait_stop(StopEvent& event, int timeout_ms) {
    Target& t = target();
    std::unique_lock lock(t.m);
    // Ready when a stop is pending, no thread is in Guest and at least one is not Out. With A
    // parked, B in guest code and C blocked in firmware, it stays false until B parks or leaves
    // guest code.
    auto ready = [&] {
        if (!t.event_pending && !t.interrupt_pending) {
            return false;
        }
        bool any = false;
        for (Thread* thread : t.threads) {
            if (thread->where == Where::Guest) {
                return false;
            }
            any = any || thread->where != Where::Out;
        }
        return any;
    };
    // On a timeout the pending flags stay set, so a later call can still collect the stop.
    if (!t.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
        return false;
    }
    if (t.event_pending) {
        event = t.event;
    } else {
        // Name a stopped thread, the one stopped in guest code if there is one.
        event = StopEvent{};
        event.kind = t.interrupt ? Stop::Interrupt : Stop::Trap;
        for (Thread* thread : t.threads) {
            if (thread->where == Where::Parked) {
                event.thread = thread->id;
                break;
            }
            // Thread ids start at 1, so 0 means that none has been chosen yet; a parked thread
            // found later replaces this choice.
            if (thread->where == Where::Firmware && event.thread == 0) {
                event.thread = thread->id;
            }
        }
    }
    // Only the report is used up. halting stays set, so the threads remain held until resume or
    // detach.
    t.event_pending = false;
    t.interrupt_pending = false;
    return true;
}

std::vector<ThreadInfo> Session::threads() {
    Target& t = target();
    std::lock_guard lock(t.m);
    std::vector<ThreadInfo> out;
    for (Thread* thread : t.threads) {
        if (thread->where != Where::Out) {
            out.push_back({thread->id, thread->name});
        }
    }
    return out;
}

bool Session::has_thread(int id) {
    Target& t = target();
    std::lock_guard lock(t.m);
    return find(t, id) != nullptr;
}

bool Session::read_register(int id, int regnum, uint8_t* out) {
    Target& t = target();
    std::lock_guard lock(t.m);
    Thread* thread = find(t, id);
    if (thread == nullptr || regnum < 0 || regnum >= REG_COUNT) {
        return false;
    }
    // Read afresh each time, since nothing was saved on entering the call. For a parked thread the
    // saved copy is used, including edits the debugger has made.
    if (thread->where == Where::Firmware && !thread->engines.empty()) {
        // Held in a firmware call: its engine is not running, its registers are those of the
        // call.
        save_registers(*thread, thread->engines.back(), thread->last_pc);
        uint32_t pc = 0;
        uc_reg_read(thread->engines.back(), UC_ARM_REG_PC, &pc);
        thread->regs[REG_PC] = pc;
    }
    if (regnum < 17) {
        std::memcpy(out, &thread->regs[regnum], 4);
    } else if (regnum < REG_FPSCR) {
        std::memcpy(out, &thread->d[regnum - REG_D0], 8);
    } else {
        std::memcpy(out, &thread->fpscr, 4);
    }
    return true;
}

bool Session::write_register(int id, int regnum, const uint8_t* value) {
    Target& t = target();
    std::lock_guard lock(t.m);
    Thread* thread = find(t, id);
    // Only a parked thread writes its copy back to the engine, when it resumes; an edit for a
    // thread in a firmware call would never arrive.
    if (thread == nullptr || thread->where != Where::Parked || regnum < 0 || regnum >= REG_COUNT) {
        return false;
    }
    if (regnum < 17) {
        std::memcpy(&thread->regs[regnum], value, 4);
    } else if (regnum < REG_FPSCR) {
        std::memcpy(&thread->d[regnum - REG_D0], value, 8);
    } else {
        std::memcpy(&thread->fpscr, value, 4);
    }
    thread->dirty = true;
    return true;
}

namespace {
// Prefers the engine of the thread asked for and falls back to the first thread that has one; null
// when no guest code is in progress.
uc_engine* any_engine(Target& t, int id) {
    if (Thread* thread = find(t, id); thread != nullptr && !thread->engines.empty()) {
        return thread->engines.back();
    }
    for (Thread* thread : t.threads) {
        if (!thread->engines.empty()) {
            return thread->engines.back();
        }
    }
    return nullptr;
}
} // namespace

bool Session::read_memory(int id, uint32_t address, uint8_t* out, uint32_t size) {
    // Memory backed by the host is copied directly, which needs no engine and so works before any
    // thread has entered the guest. Everything else goes through Unicorn, which fails for unmapped
    // addresses.
    if (const void* p = host_span(address, size); p != nullptr) {
        std::memcpy(out, p, size);
        return true;
    }
    Target& t = target();
    std::lock_guard lock(t.m);
    uc_engine* uc = any_engine(t, id);
    return uc != nullptr && uc_mem_read(uc, address, out, size) == UC_ERR_OK;
}

bool Session::write_memory(int id, uint32_t address, const uint8_t* data, uint32_t size) {
    if (void* p = host_span(address, size); p != nullptr) {
        std::memcpy(p, data, size);
        if (address < IMAGE_BASE + image_text_size() && address + size > IMAGE_BASE) {
            // Code: the engines ran its old translation until they drop it.
            Target& t = target();
            std::lock_guard lock(t.m);
            t.patched_low = std::min(t.patched_low, address);
            t.patched_high = std::max(t.patched_high, address + size);
            t.code_epoch.fetch_add(1);
        }
        return true;
    }
    Target& t = target();
    std::lock_guard lock(t.m);
    uc_engine* uc = any_engine(t, id);
    return uc != nullptr && uc_mem_write(uc, address, data, size) == UC_ERR_OK;
}

bool Session::add_breakpoint(uint32_t address) {
    Target& t = target();
    std::lock_guard lock(t.m);
    // Clears the Thumb bit, as the hook compares instruction addresses: 0x1235 is stored as
    // 0x1234.
    address &= ~1u;
    // A duplicate succeeds without a second entry, so a single removal is enough.
    if (breakpoint_at(t, address)) {
        return true;
    }
    int count = t.breakpoint_count.load();
    if (count == MAX_BREAKPOINTS) {
        return false;
    }
    // The entry is filled in before the count covers it.
    t.breakpoints[count] = address;
    t.breakpoint_count.store(count + 1);
    return true;
}

void Session::remove_breakpoint(uint32_t address) {
    Target& t = target();
    std::lock_guard lock(t.m);
    address &= ~1u;
    int count = t.breakpoint_count.load();
    for (int i = 0; i < count; ++i) {
        if (t.breakpoints[i] == address) {
            // Threads only read while the target is stopped or under the count: shrink first.
            t.breakpoint_count.store(count - 1);
            // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves
            // C, B.
            t.breakpoints[i] = t.breakpoints[count - 1];
            return;
        }
    }
}

bool Session::add_watchpoint(char type, uint32_t address, uint32_t size) {
    Target& t = target();
    std::lock_guard lock(t.m);
    int count = t.watch_count.load();
    // Duplicates are not merged: the same watch added twice takes two slots and needs two
    // removals.
    if (count == MAX_WATCHPOINTS || size == 0 || !in_window(address, size)) {
        return false;
    }
    t.watches[count] = {type, address, size};
    t.watch_count.store(count + 1);
    return true;
}

void Session::remove_watchpoint(char type, uint32_t address, uint32_t size) {
    Target& t = target();
    std::lock_guard lock(t.m);
    int count = t.watch_count.load();
    for (int i = 0; i < count; ++i) {
        const Watch& w = t.watches[i];
        // All three values must match those given to add_watchpoint; a watch of another type on
        // the same bytes stays.
        if (w.type == type && w.address == address && w.size == size) {
            t.watch_count.store(count - 1);
            t.watches[i] = t.watches[count - 1];
            return;
        }
    }
}

void Session::resume(const std::vector<std::pair<int, Action>>& actions, Action others) {
    Target& t = target();
    std::lock_guard lock(t.m);
    t.others = others;
    for (Thread* thread : t.threads) {
        Action action = others;
        for (const auto& [id, a] : actions) {
            if (id == thread->id) {
                action = a;
            }
        }
        thread->action.store(static_cast<int>(action));
        thread->stepping = false;
        // A parked thread sets up its own step when it leaves park. One in a firmware call is not
        // waiting there, so its step is armed here.
        if (action == Action::Step && thread->where == Where::Firmware) {
            // Ends on the guest instruction after the call (the stub's return is skipped).
            thread->stepping = true;
            thread->step_skip = 1;
        }
    }
    t.event_pending = false;
    t.interrupt_pending = false;
    // Cleared only once every action is in place, so that a thread waking up sees the new one.
    t.halting.store(false);
    t.resumed.notify_all();
}

void Session::detach() {
    Target& t = target();
    std::lock_guard lock(t.m);
    // A count of 0 empties the table, and the hooks return to their short path.
    t.breakpoint_count.store(0);
    t.watch_count.store(0);
    t.attached = false;
    t.others = Action::Continue;
    for (Thread* thread : t.threads) {
        // Also frees threads that were held individually with Stop, which clearing halting alone
        // would leave parked.
        thread->action.store(static_cast<int>(Action::Continue));
        thread->stepping = false;
    }
    t.event_pending = false;
    t.interrupt_pending = false;
    t.halting.store(false);
    t.resumed.notify_all();
}

void Session::run_ending() {
    Target& t = target();
    std::lock_guard lock(t.m);
    t.ending = true;
    t.resumed.notify_all();
}

Session& session() {
    return device_part<Session>();
}

} // namespace sim::fap::gdb
