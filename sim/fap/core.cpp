// Emulated cores (see core.h). Each host thread owns a small stack of Unicorn engines: depth 0
// runs the outermost guest entry, and an entry made while that one waits in the firmware (a
// view dispatcher calling the view's previous callback) takes the next one, since an engine
// cannot be re-entered from its own hook. Every engine maps the same guest memory.
#include "sim/fap/core.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/furi_hal.h"
#include "sim/device.h"
#include "sim/fap/fault_pc.h"
#include "sim/fap/guest_memory.h"

namespace sim::fap {
namespace {

constexpr uint32_t FIRMWARE_STACK = 8192;

struct Core;

// The check at one of the package's large stack moves, on one core.
struct MoveHook {
    Core* core;
    const StackMove* move;
};

struct Core {
    uc_engine* uc = nullptr;
    uint64_t instructions = 0;
    std::vector<MoveHook> move_hooks;
    // Set by the memory hook when an access faults, or by a stack-move check.
    bool faulted = false;
    bool exact_pc = false; // fault_pc is the instruction's own, not its block's
    std::string fault_kind;
    uint32_t fault_address = 0;
    uint32_t fault_pc = 0;
};

struct ThreadState {
    std::vector<std::unique_ptr<Core>> cores;
    size_t depth = 0;
    int slot = -1;
    uint32_t bottom = 0; // the slot's stack, cached for the checks at every firmware call
    uint32_t top = 0;
    uint32_t lowest = UINT32_MAX; // the lowest stack pointer told to the slot
    uint32_t next_sp = 0;
    std::string stack_name;
    uint32_t stack_budget = 0;
    ~ThreadState();
};

struct Stats {
    uint64_t calls = 0;
    uint64_t min = UINT64_MAX;
    uint64_t max = 0;
    uint64_t sum = 0;
};

struct Cores {
    CoreSettings settings;
    std::vector<uint8_t> stub_page;
    std::mutex open_mutex; // engine creation touches the library's shared tables
    std::mutex stats_mutex;
    std::map<uint32_t, Stats> stats;
    uint64_t total = 0;
};

Cores& cores() {
    static Cores* instance = new Cores;
    return *instance;
}

thread_local ThreadState state;
// The firmware call this thread is in, for faults found while its arguments are read.
thread_local const Call* active_call = nullptr;

ThreadState::~ThreadState() {
    if (slot >= 0) {
        stack_release(slot);
    }
    std::lock_guard lock(sim::fap::cores().open_mutex);
    for (auto& core : cores) {
        uc_close(core->uc);
    }
}

void import_hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);

void count_hook(uc_engine*, uint64_t, uint32_t, void* user) {
    ++static_cast<Core*>(user)->instructions;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool memory_hook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* core = static_cast<Core*>(user);
    (void)size;
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    core->faulted = true;
    core->fault_address = static_cast<uint32_t>(address);
    core->fault_pc = pc;
    std::string thread;
    if (type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED) {
        for (const auto& [start, name] : cores().settings.data) {
            if ((address & ~1u) == start) {
                uint32_t lr = 0;
                uc_reg_read(uc, UC_ARM_REG_LR, &lr);
                core->fault_kind = "a call to the firmware data object " + name +
                                   ", which is not a function (called from " +
                                   describe_address((lr & ~1u) - 4) + ")";
                core->exact_pc = true;
                return false;
            }
        }
    }
    if (stack_guard_hit(core->fault_address, thread)) {
        core->fault_kind = "stack overflow (thread \"" + thread + "\" ran into its guard)";
        return false;
    }
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        core->fault_kind = "read of unmapped memory";
        break;
    case UC_MEM_WRITE_UNMAPPED:
        core->fault_kind = "write to unmapped memory";
        break;
    case UC_MEM_FETCH_UNMAPPED:
        core->fault_kind = "instruction fetch from unmapped memory";
        break;
    case UC_MEM_WRITE_PROT:
        core->fault_kind = address >= IMAGE_BASE && address < IMAGE_BASE + IMAGE_MAX
                               ? "write to .text"
                               : "write to read-only memory";
        break;
    case UC_MEM_READ_PROT:
        core->fault_kind = "read of protected memory";
        break;
    case UC_MEM_FETCH_PROT:
        core->fault_kind = "instruction fetch from non-executable memory";
        break;
    default:
        core->fault_kind = "memory fault";
        break;
    }
    return false;
}

uint64_t port_read(uc_engine*, uint64_t offset, unsigned size, void*) {
    // The port's registers are 32-bit words; the guest reads the live simulated port.
    const auto* port = reinterpret_cast<const volatile uint8_t*>(gpio_ext_pc0.port);
    if (offset + size > sizeof(GpioPort)) {
        return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        value |= uint64_t{port[offset + i]} << (8 * i);
    }
    return value;
}

void port_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {
    // Nothing here drives an output; writes to the port are dropped as on an input-only board.
}

void seen(uint32_t sp);

std::string stack_name() {
    return state.stack_name.empty() ? current_thread_name() : state.stack_name;
}

void stack_move_hook(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* hook = static_cast<MoveHook*>(user);
    if (state.slot < 0) {
        return;
    }
    uint32_t sp = 0;
    uint32_t value = 0;
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    if (hook->move->form != StackMove::Form::subtract) {
        uc_reg_read(uc, hook->move->reg, &value);
    }
    uint32_t next = sp;
    switch (hook->move->form) {
    case StackMove::Form::subtract:
        next = sp - hook->move->amount;
        break;
    case StackMove::Form::subtract_register:
        next = sp - value;
        break;
    case StackMove::Form::add_register:
        next = sp + value;
        break;
    case StackMove::Form::set_register:
        next = value;
        break;
    }
    uint32_t bottom = state.bottom;
    if (next >= bottom && next <= state.top) {
        seen(next);
        return;
    }
    Core* core = hook->core;
    core->faulted = true;
    core->exact_pc = true;
    core->fault_address = next;
    core->fault_pc = static_cast<uint32_t>(address);
    core->fault_kind =
        "stack overflow (thread \"" + stack_name() + "\" moves its stack pointer " +
        (next < bottom ? std::to_string(bottom - next) + " bytes below" : std::string("above")) +
        " its stack)";
    uc_emu_stop(uc);
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        halt(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

std::unique_ptr<Core> make_core() {
    Cores& c = cores();
    auto core = std::make_unique<Core>();
    std::lock_guard lock(c.open_mutex);
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &core->uc),
          "open");
    check(uc_ctl_set_cpu_model(core->uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
    for (const Region& r : regions()) {
        check(uc_mem_map_ptr(core->uc, r.address, r.size, r.prot,
                             window() + (r.address - WINDOW_BASE)),
              "map guest memory");
    }
    check(uc_mem_map_ptr(core->uc, STUB_BASE, STUB_PAGE_SIZE, UC_PROT_READ | UC_PROT_EXEC,
                         c.stub_page.data()),
          "map the stubs");
    check(
        uc_mmio_map(core->uc, PORT_CBASE, PORT_BLOCK_SIZE, port_read, nullptr, port_write, nullptr),
        "map the port");
    uc_hook hook;
    uint64_t stubs_end = STUB_BASE + 4u * c.settings.stubs.size();
    if (!c.settings.stubs.empty()) {
        check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(import_hook),
                          core.get(), STUB_BASE, stubs_end - 1),
              "hook the stubs");
    }
    check(uc_hook_add(core->uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(memory_hook),
                      core.get(), 1, 0),
          "hook faults");
    core->move_hooks.reserve(c.settings.stack_moves.size());
    for (const StackMove& move : c.settings.stack_moves) {
        core->move_hooks.push_back({core.get(), &move});
        check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(stack_move_hook),
                          &core->move_hooks.back(), move.address, move.address),
              "hook a stack move");
    }
    if (c.settings.count) {
        check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(count_hook),
                          core.get(), WINDOW_BASE, uint64_t{WINDOW_BASE} + WINDOW_SIZE - 1),
              "hook counting");
    }
    return core;
}

void ensure_stack() {
    if (state.slot >= 0) {
        return;
    }
    std::string name = state.stack_name.empty() ? current_thread_name() : state.stack_name;
    uint32_t budget = state.stack_budget == 0 ? FIRMWARE_STACK : state.stack_budget;
    state.slot = stack_acquire(name, budget);
    if (state.slot < 0) {
        halt("thread \"" + name + "\": no guest stack of " + std::to_string(budget) +
             " bytes can be given (at most " + std::to_string(STACK_MAX) + " bytes, " +
             std::to_string(STACK_SLOTS) + " threads)");
    }
    state.bottom = stack_bottom(state.slot);
    state.top = stack_top(state.slot);
    state.lowest = UINT32_MAX;
    state.next_sp = state.top;
}

// The calling thread runs with this stack pointer, inside its stack.
void seen(uint32_t sp) {
    if (sp < state.lowest) {
        state.lowest = sp;
        stack_seen(state.slot, sp);
    }
}

// The register dump; pc is the faulting instruction's, not the engine's (a block's start).
std::string registers(uc_engine* uc, uint32_t pc) {
    static const int ids[] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    static const char* const names[] = {"r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                        "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
    std::string out;
    for (size_t i = 0; i < std::size(ids); ++i) {
        uint32_t value = 0;
        uc_reg_read(uc, ids[i], &value);
        if (ids[i] == UC_ARM_REG_PC) {
            value = pc;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%s%-4s %08x", i % 4 == 0 ? "\n  " : "  ", names[i],
                      value);
        out += text;
    }
    return out;
}

[[noreturn]] void report(uc_engine* uc, const std::string& kind, uint32_t address, uint32_t pc) {
    std::string text = "fault in thread \"" + current_thread_name() + "\": " + kind + " at " +
                       hex(address) + "\n  pc " + hex(pc) + " " + describe_address(pc) +
                       registers(uc, pc);
    halt(text);
}

// A frame larger than the guard can leave the stack pointer below it without a single access
// in it; every firmware call checks that the caller's stack pointer is inside its stack.
void check_stack_pointer(const Call& call) {
    if (state.slot < 0) {
        return;
    }
    uint32_t bottom = state.bottom;
    if (call.sp >= bottom && call.sp <= state.top) {
        seen(call.sp);
        return;
    }
    std::string name = stack_name();
    guest_crash(call, "stack overflow (thread \"" + name + "\" has its stack pointer " +
                          (call.sp < bottom ? std::to_string(bottom - call.sp) + " bytes below"
                                            : std::string("above")) +
                          " its stack)");
}

void import_hook(uc_engine* uc, uint64_t address, uint32_t, void*) {
    Cores& c = cores();
    size_t index = static_cast<size_t>((address - STUB_BASE) / 4);
    Call call;
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                 UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_R12};
    uint32_t values[7] = {};
    void* pointers[7];
    for (int i = 0; i < 7; ++i) {
        pointers[i] = &values[i];
    }
    uc_reg_read_batch(uc, ids, pointers, 7);
    std::memcpy(call.r, values, sizeof call.r);
    call.sp = values[4];
    call.lr = values[5];
    call.r12 = values[6];
    call.import = static_cast<uint32_t>(index);
    check_stack_pointer(call);
    // A guest entry made from inside this call runs below the caller's frame and arguments.
    uint32_t saved = state.next_sp;
    const Call* outer = active_call;
    state.next_sp = call.sp & ~7u;
    active_call = &call;
    c.settings.stubs[index](call);
    active_call = outer;
    state.next_sp = saved;
    if (call.has_result) {
        uc_reg_write(uc, UC_ARM_REG_R0, &call.result[0]);
        if (call.wide_result) {
            uc_reg_write(uc, UC_ARM_REG_R1, &call.result[1]);
        }
    }
}

} // namespace

uint32_t Call::word() {
    if (next_register < 4) {
        return r[next_register++];
    }
    const void* p = guest_span(sp + next_stack, 4, Access::read, "stacked argument", 0);
    next_stack += 4;
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

uint64_t Call::dword() {
    if (next_register % 2 != 0) {
        ++next_register;
    }
    if (next_register < 4) {
        uint64_t low = r[next_register];
        uint64_t high = r[next_register + 1];
        next_register += 2;
        return low | (high << 32);
    }
    next_register = 4;
    next_stack = (next_stack + 7u) & ~7u;
    const void* p = guest_span(sp + next_stack, 8, Access::read, "stacked argument", 0);
    next_stack += 8;
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

void configure_cores(CoreSettings settings) {
    Cores& c = cores();
    if (settings.stubs.size() > MAX_IMPORTS) {
        halt("too many firmware functions for the stub page");
    }
    c.stub_page.assign(STUB_PAGE_SIZE, 0);
    // Each stub is "bx lr; nop": the hook runs the firmware function before the return.
    for (size_t i = 0; i < settings.stubs.size(); ++i) {
        c.stub_page[4 * i] = 0x70;
        c.stub_page[4 * i + 1] = 0x47;
        c.stub_page[4 * i + 2] = 0x00;
        c.stub_page[4 * i + 3] = 0xBF;
    }
    c.settings = std::move(settings);
}

void set_thread_stack(const std::string& name, uint32_t budget) {
    state.stack_name = name;
    state.stack_budget = budget;
}

void release_thread_stack() {
    if (state.slot >= 0 && state.depth == 0) {
        stack_release(state.slot);
        state.slot = -1;
        state.lowest = UINT32_MAX;
    }
}

void reset_thread_cores() {
    if (state.depth != 0) {
        return;
    }
    std::lock_guard lock(cores().open_mutex);
    for (auto& core : state.cores) {
        uc_close(core->uc);
    }
    state.cores.clear();
}

uint32_t enter_guest(uint32_t function, const uint32_t* args, unsigned count) {
    Cores& c = cores();
    ensure_stack();
    if (state.depth == state.cores.size()) {
        state.cores.push_back(make_core());
    }
    Core& core = *state.cores[state.depth];
    uc_engine* uc = core.uc;
    static const int arg_ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (unsigned i = 0; i < 4; ++i) {
        uint32_t value = i < count ? args[i] : 0;
        uc_reg_write(uc, arg_ids[i], &value);
    }
    uint32_t sp = state.next_sp & ~7u;
    seen(sp);
    uint32_t lr = RETURN_ADDRESS | 1u;
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    uint64_t before = core.instructions;
    uint32_t saved_sp = state.next_sp;
    ++state.depth;
    uc_err err = uc_emu_start(uc, function | 1u, RETURN_ADDRESS, 0, 0);
    --state.depth;
    state.next_sp = saved_sp;
    if (core.faulted) {
        // The hook saw the pc of the access's block; the report names the instruction.
        uint32_t at = core.fault_pc;
        if (!core.exact_pc && core.fault_kind.rfind("instruction fetch", 0) != 0) {
            at = faulting_instruction(uc, core.fault_pc, core.fault_address);
        }
        report(uc, core.fault_kind, core.fault_address, at);
    }
    if (err != UC_ERR_OK) {
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        std::string kind = err == UC_ERR_INSN_INVALID ? "undefined instruction"
                           : err == UC_ERR_EXCEPTION  ? "unhandled processor exception"
                                                      : std::string(uc_strerror(err));
        report(uc, kind, pc, pc);
    }
    // pc, sp and r0 in one call: each library call costs about as much as a few guest
    // instructions.
    static int after_ids[] = {UC_ARM_REG_PC, UC_ARM_REG_SP, UC_ARM_REG_R0};
    uint32_t after[3] = {};
    void* after_pointers[3] = {&after[0], &after[1], &after[2]};
    uc_reg_read_batch(uc, after_ids, after_pointers, 3);
    uint32_t pc = after[0];
    uint32_t sp_after = after[1];
    if ((pc & ~1u) != RETURN_ADDRESS) {
        report(uc, "guest code stopped without returning", pc, pc);
    }
    if (sp_after != sp) {
        report(uc,
               "the function returned with its stack pointer moved by " +
                   std::to_string(static_cast<int32_t>(sp_after - sp)) + " bytes",
               sp_after, pc);
    }
    if (c.settings.count) {
        uint64_t n = core.instructions - before;
        std::lock_guard lock(c.stats_mutex);
        Stats& s = c.stats[function | 1u];
        ++s.calls;
        s.min = std::min(s.min, n);
        s.max = std::max(s.max, n);
        s.sum += n;
        c.total += n;
    }
    return after[2];
}

GuestStackData::GuestStackData(const void* data, uint32_t size) {
    ensure_stack();
    saved_ = state.next_sp;
    address_ = (state.next_sp - size) & ~7u;
    if (address_ < state.bottom + 64) {
        halt("thread \"" + current_thread_name() + "\": no room on its guest stack for an event");
    }
    std::memcpy(host_span(address_, size), data, size);
    state.next_sp = address_;
}

GuestStackData::~GuestStackData() {
    state.next_sp = saved_;
}

void guest_crash(const Call& call, const std::string& kind) {
    if (state.depth == 0 || state.cores.size() < state.depth) {
        halt(kind);
    }
    uc_engine* uc = state.cores[state.depth - 1]->uc;
    // The call came from the instruction just before the return address: a 16-bit BLX
    // through a register, or else a 32-bit BL.
    uint32_t pc = (call.lr & ~1u) - 4;
    if ((call.lr & ~1u) == RETURN_ADDRESS) {
        // A tail call from the function the firmware entered: no call site is left, the pc
        // is the firmware function's own stub.
        report(uc, kind, STUB_BASE + 4 * call.import, STUB_BASE + 4 * call.import);
    }
    uint16_t before = 0;
    if (const void* p = host_span((call.lr & ~1u) - 2, 2)) {
        std::memcpy(&before, p, 2);
        if ((before & 0xFF87u) == 0x4780u) {
            pc += 2;
        }
    }
    report(uc, kind, pc, pc);
}

void guest_fault(const std::string& kind) {
    if (active_call != nullptr) {
        guest_crash(*active_call, kind);
    }
    halt(kind);
}

std::vector<FunctionStats> function_stats() {
    Cores& c = cores();
    std::lock_guard lock(c.stats_mutex);
    std::vector<FunctionStats> out;
    for (const auto& [address, s] : c.stats) {
        FunctionStats f;
        std::string name =
            c.settings.package != nullptr ? function_at(*c.settings.package, address) : "";
        f.name = name.empty() ? hex(address) : name.substr(0, name.rfind('+'));
        f.calls = s.calls;
        f.min = s.min;
        f.max = s.max;
        f.mean = s.calls == 0 ? 0 : static_cast<double>(s.sum) / static_cast<double>(s.calls);
        out.push_back(f);
    }
    return out;
}

uint64_t instructions_counted() {
    Cores& c = cores();
    std::lock_guard lock(c.stats_mutex);
    return c.total;
}

namespace {

// file:line of an offset in the debug file, from the cross toolchain's addr2line, started
// with an argument vector (no shell ever sees the path); "" when it cannot tell.
std::string source_line(const std::string& debug_file, uint32_t offset) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return "";
    }
    char where[16];
    std::snprintf(where, sizeof where, "0x%x", offset);
    std::string program = "arm-none-eabi-addr2line";
    std::string option = "-e";
    std::string file = debug_file;
    char* argv[] = {program.data(), option.data(), file.data(), where, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string text;
    if (failed == 0) {
        char buffer[512];
        ssize_t n;
        while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(pipe_ends[0]);
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text.rfind("??", 0) == 0 ? "" : text;
}

} // namespace

std::string describe_address(uint32_t address) {
    Cores& c = cores();
    if (c.settings.package == nullptr) {
        return "";
    }
    if (address >= STUB_BASE && address < STUB_BASE + 4 * c.settings.names.size()) {
        return "the firmware's " + c.settings.names[(address - STUB_BASE) / 4] +
               " (reached by a tail call)";
    }
    std::string where = function_at(*c.settings.package, address);
    if (where.empty()) {
        where = "(outside the package's functions)";
    }
    const Package& p = *c.settings.package;
    if (!c.settings.debug_file.empty() && address >= p.base && address < p.base + p.text_size) {
        // The debug file is the unrelocated link, .text at 0: the offset is its address.
        std::string line = source_line(c.settings.debug_file, (address & ~1u) - p.base);
        if (!line.empty()) {
            where += " (" + line + ")";
        }
    }
    return where;
}

} // namespace sim::fap
