// Emulated cores (see core.h). A device keeps a pool of Unicorn engines, all mapping the same
// guest memory with the same hooks: each guest entry takes a free one (or makes one when none is
// free) and gives it back when its call returns. An engine cannot be re-entered from its own
// hook, so an entry made while another waits in the firmware (a view dispatcher calling the
// view's previous callback, a draw callback while the app thread waits) takes another engine;
// short callbacks on different contexts that do not overlap share one, and its translations.
// What belongs to a context (its stack, the clock's remainder, the thread name the reports use)
// stays in the context's state, which the engine points at while the context holds it.
#include "sim/core/scheduler.h"
#include "sim/core/device_object.h"
#include "sim/fap/core.h"

#include <fcntl.h>
#include <capstone/capstone.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <numeric>

#include "platform/furi_hal.h"
#include "sim/device.h"
#include "sim/fap/core_hooks.h"
#include "sim/fap/fault_pc.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/source_line.h"
#include "sim/peripheral.h"

namespace sim::fap {
namespace {

constexpr uint32_t FIRMWARE_STACK = 8192;
// uc_emu_start's `until`: unmapped, so no guest code is ever there; entries end at the hook on
// the return address instead.
constexpr uint32_t NEVER_REACHED = 0x0FFFF000u;
constexpr int TIMEOUT_STATUS = 4;
// How long a stopped core has to reach its parking place, and the deadline watch's poll.
constexpr auto STOP_GRACE = std::chrono::milliseconds(500);
constexpr auto WATCH_POLL = std::chrono::milliseconds(20);
// How often a core waiting at a branch to itself asks the debugger whether it may wait on.
constexpr auto IDLE_LOOK = std::chrono::milliseconds(10);

struct Core;

// Instructions in the block that starts at each halfword of the guest window, 0 until that
// block is first run: one index, no search, on the hook that runs before every block. The
// table is the window's size in address space, but only the pages around code that runs are
// ever touched (the kernel hands out the rest zeroed on first use).
class BlockLengths {
  public:
    static constexpr size_t ENTRIES = WINDOW_SIZE / 2;
    BlockLengths() : table_(static_cast<uint16_t*>(std::calloc(ENTRIES, sizeof(uint16_t)))) {
        if (table_ == nullptr) {
            halt("instruction clock: no memory for the block table");
        }
    }
    ~BlockLengths() { std::free(table_); }
    BlockLengths(const BlockLengths&) = delete;
    BlockLengths& operator=(const BlockLengths&) = delete;
    uint16_t& at(uint64_t address) { return table_[(address - WINDOW_BASE) >> 1]; }

  private:
    uint16_t* table_;
};

// The fewest cycles after which `ns` nanoseconds have passed on the core's clock, the clock
// counting whole nanoseconds (cycles × 10^9 / CPU_HZ, rounded down): cycles × 10^9 >= ns ×
// CPU_HZ, in the reduced fraction so that nothing overflows for any time until NEVER.
constexpr uint64_t cycles_for_ns(uint64_t ns) {
    constexpr uint64_t G = std::gcd(CPU_HZ, uint64_t{1'000'000'000});
    constexpr uint64_t NUM = CPU_HZ / G;
    constexpr uint64_t DEN = 1'000'000'000 / G;
    return ns / DEN * NUM + (ns % DEN * NUM + DEN - 1) / DEN;
}
static_assert(cycles_for_ns(0) == 0 && cycles_for_ns(1) == 1 && cycles_for_ns(15) == 1 &&
              cycles_for_ns(16) == 2 && cycles_for_ns(1000) == 64);

// The check at one of the package's large stack moves, on one core.
struct MoveHook {
    Core* core;
    const StackMove* move;
};

struct Cores;
struct ThreadState;

struct Core {
    uc_engine* uc = nullptr;
    // The context whose entry runs on this core (the last one that took it): its hooks reach
    // the context's state here, with no look-up on every firmware call.
    ThreadState* state = nullptr;
    // The context that made it: under a debugger, a context only takes engines it made, since
    // the debugger tracks each context's engines (the code they translated) on its own.
    const ThreadState* owner = nullptr;
    // The pool's generation when it was made; an engine of an older one is closed when given
    // back (reset_thread_cores).
    uint64_t generation = 0;
    // Whose registers the engine holds: the context and nesting depth whose entry last ran on it
    // (null once that context is gone), or none yet while fresh. An entry finds every register
    // its caller does not set as its own last entry at that depth left it, as it would on an
    // engine of its own (a fault report's dump, code that reads a register it never wrote).
    ThreadState* regs_of = nullptr;
    size_t regs_depth = 0;
    bool fresh = true;
    // The slot of the context that gave it back last, while it waits there for that context's
    // next entry at the same depth (null when it is held, free in the pool or closed).
    std::atomic<std::atomic<Core*>*> parked_in{nullptr};
    uint64_t instructions = 0;
    // The instruction clock: every cycle run (for --stats too), the count when the clock was
    // last advanced, and each block's instruction count by its address (blocks are translated
    // once and run many times). One counter, so the hook before each block adds to one word.
    uint64_t cycles_run = 0;
    uint64_t advanced_at = 0;
    csh disassembler = 0;
    BlockLengths block_lengths;
    // --stats a block at a time: each block's instructions outside the IT ranges (below), plus
    // one, so that 0 still means "not yet seen". Made only when counting that way.
    std::unique_ptr<BlockLengths> counted_lengths;
    // When cycles_run reaches due_at, an interrupt or wake-up has fallen due. Worked out from
    // the clock and the next due time as they were last seen, and again whenever either moves
    // or the clock is advanced (seen_now is then set to NEVER, which the clock never reads).
    uint64_t due_at = 0;
    // The clock of the core's device, whose thread made the core.
    sim::sched::ClockWords clock = sim::sched::clock_words();
    uint64_t seen_now = sim::sched::NEVER;
    uint64_t seen_due = 0;
    std::vector<MoveHook> move_hooks;
    // The device's parts the hooks use on every firmware call.
    Cores* device_cores = nullptr;
    CoreHooks* device_hooks = nullptr;
    // Set by the hook at the return address: the entry's function returned.
    bool returned = false;
    // What the core runs, for a stop from outside: the entry's serial number (odd while guest
    // code runs), its function and where it runs. Written by the owning thread around each
    // entry, read by the stopper under the registry's lock.
    std::atomic<uint64_t> serial{0};
    std::atomic<uint32_t> function{0};
    std::string thread;
    std::atomic<const char*> context{nullptr};
    // Set by the stopper; the owning thread then records where the guest was and parks.
    std::atomic<bool> stop_requested{false};
    // Guest code at a branch to itself waits here for the stopper instead of spinning.
    std::mutex wait_mutex;
    std::condition_variable woken;
    std::atomic<bool> parked{false};
    uint32_t parked_pc = 0;
    // True while a firmware function called from this core runs: the guest is not executing
    // then, and what holds it up is the firmware's business.
    std::atomic<bool> in_firmware{false};
    // What a callback from the engine threw (the device's ending): kept there, since it must
    // not cross the emulator's frames, and thrown again once the engine has stopped.
    std::exception_ptr unwinding;
    // Set by the memory hook when an access faults, or by a stack-move check.
    bool faulted = false;
    bool exact_pc = false; // fault_pc is the instruction's own, not its block's
    std::string fault_kind;
    uint32_t fault_address = 0;
    uint32_t fault_pc = 0;
};

struct DeviceLink;
struct Registry;

// The registers an entry does not set (all but r0-r3, sp, lr and pc), which it finds as its
// context's last entry at its depth left them. The modes and banked stack pointers come first,
// so that writing them back leaves the rest as read.
constexpr int KEPT_IDS[] = {
    UC_ARM_REG_CONTROL,   UC_ARM_REG_MSP,   UC_ARM_REG_PSP,  UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,        UC_ARM_REG_R7,    UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,
    UC_ARM_REG_R11,       UC_ARM_REG_R12,   UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR, UC_ARM_REG_D0,   UC_ARM_REG_D1,      UC_ARM_REG_D2,
    UC_ARM_REG_D3,        UC_ARM_REG_D4,    UC_ARM_REG_D5,   UC_ARM_REG_D6,      UC_ARM_REG_D7,
    UC_ARM_REG_D8,        UC_ARM_REG_D9,    UC_ARM_REG_D10,  UC_ARM_REG_D11,     UC_ARM_REG_D12,
    UC_ARM_REG_D13,       UC_ARM_REG_D14,   UC_ARM_REG_D15};
constexpr size_t KEPT_COUNT = std::size(KEPT_IDS);

// The nesting depths whose engines wait in their context's slots (a view dispatcher's callback
// is the second).
constexpr size_t PARKED_DEPTHS = 4;

struct KeptRegisters {
    uint64_t values[KEPT_COUNT] = {}; // a 32-bit register in the low half
};

struct ThreadState {
    // The device the cores and the stack slot belong to: a host thread may outlive it (its
    // thread-local state ends after the device's parts), or serve another device next.
    std::shared_ptr<DeviceLink> link;
    // That device and its parts every entry uses, looked up once (a lookup is a call).
    Device* device = nullptr;
    Cores* device_cores = nullptr;
    Registry* device_registry = nullptr;
    CoreHooks* device_hooks = nullptr;
    // The engines this context's entries hold, outermost first (one a nesting depth).
    std::vector<Core*> held;
    // The registers its last entry at each depth left, kept when another entry took the engine
    // (null: none kept, the engine still holds them or the depth never ran).
    std::vector<std::unique_ptr<KeptRegisters>> saved;
    // The engine each depth's last entry gave back, kept for the next entry there: taking it
    // back is one exchange, with no lock and nothing to hand over, which matters for the
    // callbacks that enter many thousand times a second. An entry that finds no engine free
    // takes one from another context's slot (the same exchange). Deeper entries than the slots
    // go by the pool's free list.
    std::array<std::atomic<Core*>, PARKED_DEPTHS> parked{};
    size_t depth = 0;
    // The thread's name when it first entered at each depth, for the reports that name where
    // guest code ran (as an engine of its own for that depth was named when made).
    std::vector<std::string> names;
    int slot = -1;
    uint32_t bottom = 0; // the slot's stack, cached for the checks at every firmware call
    uint32_t top = 0;
    uint32_t lowest = UINT32_MAX; // the lowest stack pointer told to the slot
    uint32_t next_sp = 0;
    std::string stack_name;
    uint32_t stack_budget = 0;
    uint64_t clock_remainder = 0; // of cycles × 10^9 / CPU_HZ, carried to the next advance
    // The firmware call this context is in, for faults found while its arguments are read.
    const Call* active_call = nullptr;
    ~ThreadState();
};

struct Stats {
    uint64_t calls = 0;
    uint64_t min = UINT64_MAX;
    uint64_t max = 0;
    uint64_t sum = 0;
    uint64_t cycles_min = UINT64_MAX;
    uint64_t cycles_max = 0;
    uint64_t cycles_sum = 0;
};

// The instructions an IT instruction governs, as [first, last] guest addresses: the engine
// runs a hook on one of them only when its condition holds, so --stats counts them one by one
// there (as the instruction-by-instruction count did everywhere) and a block at a time elsewhere.
using Range = std::pair<uint32_t, uint32_t>;

struct Cores {
    CoreSettings settings;
    std::vector<Range> conditional;      // in .text, sorted, for --stats
    std::vector<uint32_t> self_branches; // in .text: each unconditional branch to itself
    std::vector<uint8_t> stub_page;
    std::mutex stats_mutex;
    std::map<uint32_t, Stats> stats;
    uint64_t total = 0;
};

Cores& cores() {
    return device_part<Cores>();
}

// Engine creation and closing touch the emulator library's own tables, which every device in
// the process shares: the one lock that is not a device's.
std::mutex& engine_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Every open core of a device, for stopping guest code from another thread. uc_emu_stop may be
// called from any thread while the engine runs; the lock keeps the engine from being closed
// meanwhile. Shared with the threads whose cores it lists, which may end after the device.
// The engine pool is here too: an engine a context holds when the device's parts go is closed
// when the context gives it back.
struct DeviceLink {
    std::mutex mutex;
    std::vector<Core*> open;
    std::atomic<bool> alive{true}; // false once the device's parts are going
    Device* device = nullptr;
    std::vector<std::unique_ptr<Core>> made; // every engine of the pool, free or held
    std::vector<Core*> free;                 // the last given back last
    std::atomic<uint64_t> generation{0};
    uint64_t opened = 0; // engines made so far
    // A fresh engine's registers, for an entry at a depth its context never ran at, which
    // takes an engine another entry ran on.
    std::unique_ptr<KeptRegisters> fresh_registers;
    ~DeviceLink();
};

void close_free_engines(DeviceLink& link, bool keep_registers);

struct Registry {
    Registry() { link->device = &current_device(); }
    ~Registry() {
        std::lock_guard engines(engine_mutex());
        std::lock_guard lock(link->mutex);
        link->alive.store(false);
        close_free_engines(*link, false);
        link->open.clear();
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    std::shared_ptr<DeviceLink> link = std::make_shared<DeviceLink>();
    std::mutex& mutex = link->mutex;
    std::vector<Core*>& open = link->open;
    std::atomic<bool> stopping{false};
    // The device is ending (end_guests): guest code stops and its contexts unwind through
    // `unwind`, the device's own way out of a context.
    std::atomic<bool> ending{false};
    std::atomic<void (*)()> unwind{nullptr};
};

Registry& registry() {
    return device_part<Registry>();
}

void register_core(Core* core) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.open.push_back(core);
}

// Closes a core and drops it from the pool; with the engine lock and then the link's lock held.
void close_engine(DeviceLink& link, Core* core) {
    std::erase(link.open, core);
    std::erase(link.free, core);
    uc_close(core->uc);
    if (core->disassembler != 0) {
        cs_close(&core->disassembler);
    }
    std::erase_if(link.made, [core](const std::unique_ptr<Core>& c) { return c.get() == core; });
}

void check(uc_err err, const char* what);

void read_kept(uc_engine* uc, KeptRegisters& kept) {
    void* pointers[KEPT_COUNT];
    for (size_t i = 0; i < KEPT_COUNT; ++i) {
        pointers[i] = &kept.values[i];
    }
    check(uc_reg_read_batch(uc, const_cast<int*>(KEPT_IDS), pointers, static_cast<int>(KEPT_COUNT)),
          "keep a context's registers");
}

void write_kept(uc_engine* uc, const KeptRegisters& kept) {
    void* pointers[KEPT_COUNT];
    for (size_t i = 0; i < KEPT_COUNT; ++i) {
        pointers[i] = const_cast<uint64_t*>(&kept.values[i]);
    }
    check(
        uc_reg_write_batch(uc, const_cast<int*>(KEPT_IDS), pointers, static_cast<int>(KEPT_COUNT)),
        "give a context its registers");
}

// Keeps the registers core holds for the context and depth whose entry last ran on it; with the
// link's lock held.
void keep_registers(Core& core) {
    ThreadState* of = core.regs_of;
    if (of == nullptr) {
        return;
    }
    if (of->saved.size() <= core.regs_depth) {
        of->saved.resize(core.regs_depth + 1);
    }
    std::unique_ptr<KeptRegisters>& slot = of->saved[core.regs_depth];
    if (!slot) {
        slot = std::make_unique<KeptRegisters>();
    }
    read_kept(core.uc, *slot);
    core.regs_of = nullptr;
}

// Gives core the registers of s's entries at depth; with the link's lock held.
void hand_over(DeviceLink& link, Core& core, ThreadState& s, size_t depth) {
    if (core.regs_of == &s && core.regs_depth == depth) {
        return;
    }
    keep_registers(core);
    const KeptRegisters* own = depth < s.saved.size() ? s.saved[depth].get() : nullptr;
    if (own != nullptr) {
        write_kept(core.uc, *own);
    } else if (!core.fresh) {
        write_kept(core.uc, *link.fresh_registers);
    }
    core.fresh = false;
    core.regs_of = &s;
    core.regs_depth = depth;
}

// Takes the engine parked in its slot back into the free list, when it is still there; with the
// link's lock held.
bool unpark(DeviceLink& link, Core* core) {
    std::atomic<Core*>* slot = core->parked_in.load(std::memory_order_acquire);
    Core* expected = core;
    if (slot == nullptr || !slot->compare_exchange_strong(expected, nullptr)) {
        return false;
    }
    core->parked_in.store(nullptr, std::memory_order_relaxed);
    link.free.push_back(core);
    return true;
}

// Closes every engine no context holds, keeping the registers each holds for its context when
// that context's entries go on in other engines; the same locks held.
void close_free_engines(DeviceLink& link, bool keep) {
    for (const std::unique_ptr<Core>& core : link.made) {
        unpark(link, core.get());
    }
    while (!link.free.empty()) {
        if (keep) {
            keep_registers(*link.free.back());
        }
        close_engine(link, link.free.back());
    }
}

DeviceLink::~DeviceLink() {
    // Only engines still held when the device went, by a context that never gave them back.
    std::lock_guard engines(engine_mutex());
    while (!made.empty()) {
        close_engine(*this, made.back().get());
    }
}

// Gives back what the calling thread holds in the device of its link: its cores and, while
// the device lives, its stack slot.
void leave_device(ThreadState& s) {
    if (!s.link) {
        return;
    }
    // Held here until the locks are given back: the thread's may be the last hold on it.
    std::shared_ptr<DeviceLink> link = std::move(s.link);
    s.device = nullptr;
    // The engine lock first, as make_core takes them.
    std::lock_guard engines(engine_mutex());
    std::lock_guard lock(link->mutex);
    if (s.slot >= 0 && link->alive.load()) {
        DeviceScope scope(*link->device);
        stack_release(s.slot);
    }
    s.slot = -1;
    // Held engines are only left by a context that ends inside a guest call; under a debugger,
    // the context's own free ones go with it too (no other context may take them).
    for (Core* core : s.held) {
        close_engine(*link, core);
    }
    s.held.clear();
    for (std::atomic<Core*>& slot : s.parked) {
        if (Core* core = slot.exchange(nullptr); core != nullptr) {
            core->parked_in.store(nullptr, std::memory_order_relaxed);
            link->free.push_back(core);
        }
    }
    if (!link->alive.load()) {
        close_free_engines(*link, false);
    }
    bool per_context = link->alive.load() && s.device_hooks != nullptr && s.device_hooks->moves_pc;
    for (size_t i = link->free.size(); i-- > 0;) {
        Core* core = link->free[i];
        if (core->regs_of == &s) {
            core->regs_of = nullptr; // no entry of the context comes back for them
        }
        if (core->owner == &s && per_context) {
            close_engine(*link, core);
        } else if (core->owner == &s) {
            core->owner = nullptr;
        }
    }
    s.saved.clear();
}

// The calling thread runs guest code in its current device from here on.
[[gnu::noinline]] void join_device(ThreadState& s, Device* device) {
    Registry& r = registry();
    if (s.link != r.link) {
        leave_device(s);
        s.link = r.link;
        s.names.clear(); // named again at its first entries in this device
    }
    s.device = device;
    s.device_cores = &cores();
    s.device_registry = &r;
    s.device_hooks = &core_hooks();
}

inline void join_device(ThreadState& s) {
    Device* device = &current_device();
    if (device != s.device || !s.link->alive.load(std::memory_order_relaxed)) [[unlikely]] {
        join_device(s, device);
    }
}

// Each context's own: its engines and its stack slot.
ThreadState& thread_state() {
    return sim::sched::context_local<ThreadState>();
}
const Call*& active_call() {
    return thread_state().active_call;
}

ThreadState::~ThreadState() {
    leave_device(*this);
}

void import_hook(uc_engine* uc, uint64_t address, uint32_t size, void* user);

// The entry's function returned to the address the firmware gave it as lr. Stopping here, and
// not with uc_emu_start's `until`, keeps the translated code: the library drops the blocks
// at an `until` address on every start, so each entry would translate them again (and keep
// the old translations' memory).
void return_hook(uc_engine* uc, uint64_t, uint32_t, void* user) {
    static_cast<Core*>(user)->returned = true;
    uc_emu_stop(uc);
}

// --stats one instruction at a time, as it runs: everywhere with a debugger attached (it may
// move the pc inside a block), else on the instructions an IT instruction governs (the engine
// runs the hook only when the condition holds: one skipped is not counted).
void count_hook(uc_engine*, uint64_t, uint32_t, void* user) {
    ++static_cast<Core*>(user)->instructions;
}

uint16_t count_block(uc_engine* uc, Core& core, uint64_t address, uint32_t size);

// --stats otherwise: a block runs whole unless it faults (and a faulting entry's count is never
// kept), so its instructions are counted as it starts, all but those an IT instruction governs,
// which count_hook counts as they run. One hook call a block, where a hook on every instruction
// cost the run a helper call and an exit check per instruction.
void count_block_hook(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* core = static_cast<Core*>(user);
    uint16_t length = core->counted_lengths->at(address);
    if (length == 0) [[unlikely]] {
        count_block(uc, *core, address, size);
        length = core->counted_lengths->at(address);
    }
    core->instructions += length - 1u;
}

bool is_conditional(const std::vector<Range>& ranges, uint64_t address) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](uint64_t a, const Range& r) { return a < r.first; });
    return after != ranges.begin() && address <= std::prev(after)->second;
}

// Every IT block's governed instructions in the package's code, merged where they touch. A
// linear sweep with data skipped: a literal word read as an IT instruction only adds a range
// whose instructions are then counted one by one, which gives the same count.
std::vector<Range> conditional_ranges(const Package& package) {
    std::vector<Range> ranges;
    csh handle = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) !=
        CS_ERR_OK) {
        halt("disassembler: cannot open Capstone for Thumb-2");
    }
    cs_option(handle, CS_OPT_SKIPDATA, CS_OPT_ON);
    cs_insn* insn = cs_malloc(handle);
    const uint8_t* code = package.image.data();
    size_t size = std::min<size_t>(package.text_size, package.image.size());
    uint64_t address = package.base;
    size_t governed = 0;
    while (cs_disasm_iter(handle, &code, &size, &address, insn)) {
        auto at = static_cast<uint32_t>(insn->address);
        if (governed > 0) {
            ranges.back().second = at;
            --governed;
        } else if (insn->id == ARM_INS_IT) {
            // "it", "itt", "ite", ... "itttt": one letter after the first for each instruction.
            governed = std::strlen(insn->mnemonic) - 1;
            // An IT instruction right after the last range joins it (it is counted one by one
            // then, which is as exact).
            if (ranges.empty() || ranges.back().second + 4 < at) {
                ranges.emplace_back(at + insn->size, at + insn->size);
            }
        }
    }
    cs_free(insn, 1);
    cs_close(&handle);
    return ranges;
}

// The halfwords of a branch to itself: the 16-bit "b ." and the 32-bit "b.w .".
constexpr uint16_t SELF_BRANCH = 0xE7FE;
constexpr uint16_t SELF_BRANCH_WIDE[2] = {0xF7FF, 0xBFFE};

// True when the size bytes at address are a branch to itself.
bool is_self_branch(const void* bytes, uint32_t size) {
    uint16_t h[2] = {};
    std::memcpy(h, bytes, size == 4 ? 4 : 2);
    return size == 2 ? h[0] == SELF_BRANCH
                     : size == 4 && h[0] == SELF_BRANCH_WIDE[0] && h[1] == SELF_BRANCH_WIDE[1];
}

// Every halfword of the package's code where a branch to itself starts. No disassembly is
// needed: the hook at one of them runs only when an instruction starts there, and an
// instruction that starts with those bytes is that branch, whatever the sweep would have read
// the bytes as (data, the second half of another instruction).
std::vector<uint32_t> self_branches(const Package& package) {
    std::vector<uint32_t> found;
    size_t size = std::min<size_t>(package.text_size, package.image.size());
    for (size_t at = 0; at + 2 <= size; at += 2) {
        if (is_self_branch(&package.image[at], 2) ||
            (at + 4 <= size && is_self_branch(&package.image[at], 4))) {
            found.push_back(package.base + static_cast<uint32_t>(at));
        }
    }
    return found;
}

// Guest code at a branch to itself holds the device's one core for good: nothing inside the
// device can end it, only a stop from outside (a watchdog, the front end's quit, the device's
// ending). The core waits for that stop instead of spinning, and then stops as a spinning core
// would, at the branch. Every stopper sets stop_requested before it wakes the core.
void self_branch_hook(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* core = static_cast<Core*>(user);
    const void* bytes = host_span(static_cast<uint32_t>(address), size);
    if (bytes == nullptr || !is_self_branch(bytes, size)) {
        return; // the guest wrote other code there since the package was loaded
    }
    auto stopped = [core] { return core->stop_requested.load(std::memory_order_acquire); };
    bool (*may_idle)() = core->device_hooks->may_idle;
    std::unique_lock lock(core->wait_mutex);
    if (may_idle == nullptr) {
        core->woken.wait(lock, stopped);
    }
    // A debugger's step, breakpoint or halt does not wake the core: it looks again after a
    // person's blink, and when the debugger wants the instruction it runs (and comes back).
    while (!stopped()) {
        if (!may_idle()) {
            return;
        }
        core->woken.wait_for(lock, IDLE_LOOK, stopped);
    }
    lock.unlock();
    uc_emu_stop(uc);
}

void advance_clock(Core& core);

// Keeps what a callback threw for enter_guest and stops the engine.
void keep_unwinding(uc_engine* uc, Core& core) {
    core.unwinding = std::current_exception();
    uc_emu_stop(uc);
}

// Counts the instructions of the block at `address` the first time it runs. Capstone tells the
// 16-bit Thumb instructions from the 32-bit ones.
uint16_t count_block(uc_engine* uc, Core& core, uint64_t address, uint32_t size) {
    if (core.disassembler == 0 &&
        cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS),
                &core.disassembler) != CS_ERR_OK) {
        try {
            halt("disassembler: cannot open Capstone for Thumb-2");
        } catch (...) {
            keep_unwinding(uc, core);
            return 1;
        }
    }
    cs_insn* insns = nullptr;
    size_t n =
        cs_disasm(core.disassembler,
                  static_cast<const uint8_t*>(host_span(static_cast<uint32_t>(address), size)),
                  size, address, 0, &insns);
    // Bytes Capstone cannot read still ran as instructions: count them as 16-bit ones.
    auto length = static_cast<uint16_t>(n == 0 ? (size + 1) / 2 : n);
    core.block_lengths.at(address) = length;
    if (core.counted_lengths) {
        const std::vector<Range>& conditional = core.device_cores->conditional;
        size_t counted = length;
        for (size_t i = 0; i < n; ++i) {
            counted -= is_conditional(conditional, insns[i].address) ? 1 : 0;
        }
        core.counted_lengths->at(address) = static_cast<uint16_t>(counted + 1);
    }
    cs_free(insns, n);
    return length;
}

// The clock or the next due time moved since the core last looked: once the cycles run since
// the last advance (c) reach due_at - advanced_at, now + c × 10^9 / CPU_HZ has reached the due
// time.
void see_clock(Core& core, uint64_t now, uint64_t due) {
    core.seen_now = now;
    core.seen_due = due;
    core.due_at = core.advanced_at + (due <= now ? 0 : cycles_for_ns(due - now));
}

// The interrupt that has fallen due within the cycles run so far preempts the guest here,
// between two blocks, unless the block starts inside an IT block (its ITSTATE bits are set).
void preempt(uc_engine* uc, Core& core) {
    ThreadState& state = *core.state;
    if (sim::in_interrupt()) {
        return;
    }
    uint32_t regs[2] = {};
    static int ids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_SP};
    void* pointers[2] = {&regs[0], &regs[1]};
    uc_reg_read_batch(uc, ids, pointers, 2);
    if ((regs[0] & 0x0600FC00u) != 0) {
        return;
    }
    // The handler runs below the interrupted code's stack pointer, as the core would push
    // its frame there.
    uint32_t saved = state.next_sp;
    state.next_sp = regs[1] & ~7u;
    core.in_firmware.store(true, std::memory_order_relaxed);
    try {
        advance_clock(core);
    } catch (...) {
        keep_unwinding(uc, core);
    }
    core.in_firmware.store(false, std::memory_order_relaxed);
    state.next_sp = saved;
}

// What the hook below does when the block is new, or the clock or the next due time moved, or
// the due time is reached; kept out of line so that the common case stays a few instructions.
[[gnu::noinline]] void block_slow(uc_engine* uc, Core& core, uint64_t address, uint32_t size,
                                  uint16_t length) {
    if (length == 0) {
        length = count_block(uc, core, address, size);
        core.cycles_run += length;
    }
    see_clock(core, core.clock.now->load(std::memory_order_relaxed),
              core.clock.next_due->load(std::memory_order_relaxed));
    if (core.cycles_run >= core.due_at) {
        preempt(uc, core);
    }
}

// The instruction clock's count: a block runs whole unless it faults, so its instructions are
// counted as it starts. This runs before every guest block: an index into the block table, an
// addition, the comparison with the due count and a load of the clock's two words to see that
// neither moved (a charge, an interrupt posted from another thread).
void block_hook(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* core = static_cast<Core*>(user);
    uint16_t length = core->block_lengths.at(address);
    core->cycles_run += length;
    if (length == 0 || core->cycles_run >= core->due_at ||
        core->clock.now->load(std::memory_order_relaxed) != core->seen_now ||
        core->clock.next_due->load(std::memory_order_relaxed) != core->seen_due) [[unlikely]] {
        block_slow(uc, *core, address, size, length);
    }
}

// Moves the simulated clock on by the cycles the core has run; the caller is at a switch point.
void advance_clock(Core& core) {
    ThreadState& state = *core.state;
    uint64_t scaled = (core.cycles_run - core.advanced_at) * 1'000'000'000u + state.clock_remainder;
    core.advanced_at = core.cycles_run;
    core.seen_now = sim::sched::NEVER;
    state.clock_remainder = scaled % CPU_HZ;
    sim::sched::charge(scaled / CPU_HZ);
    sim::sched::point();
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
    const bool fetch = type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED;
    if (fetch) {
        // The pc is the instruction that could not be fetched: nothing to look for in its
        // block, which the engine could not translate either.
        core->exact_pc = true;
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
    // Code that runs into a guard page is a jump gone astray, not a stack that grew too far.
    if (!fetch && stack_guard_hit(core->fault_address, thread)) {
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

// A board peripheral's registers: the guest's reads and writes go to its window.
uint64_t window_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    const auto* window = static_cast<const MemoryWindow*>(user);
    return window->read(static_cast<uint32_t>(offset), size);
}

void window_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    const auto* window = static_cast<const MemoryWindow*>(user);
    window->write(static_cast<uint32_t>(offset), size, value);
}

void seen(ThreadState& s, uint32_t sp);

std::string stack_name() {
    ThreadState& state = thread_state();
    return state.stack_name.empty() ? current_thread_name() : state.stack_name;
}

void stack_move_hook(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* hook = static_cast<MoveHook*>(user);
    ThreadState& state = *hook->core->state;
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
        seen(state, next);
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
    core->device_cores = &c;
    core->device_hooks = &core_hooks();
    std::lock_guard lock(engine_mutex());
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &core->uc),
          "open");
    check(uc_ctl_set_cpu_model(core->uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // Exits as a set, left empty: uc_emu_start's `until` is then ignored, and the library does
    // not look up and drop the translated code at it after every run (which cost more than a
    // short entry itself). Entries end at the return hook.
    check(uc_ctl_exits_enable(core->uc), "exits");
    for (const Region& r : regions()) {
        check(uc_mem_map_ptr(core->uc, r.address, r.size, r.prot,
                             window() + (r.address - WINDOW_BASE)),
              "map guest memory");
    }
    check(uc_mem_map_ptr(core->uc, STUB_BASE, STUB_PAGE_SIZE, UC_PROT_READ | UC_PROT_EXEC,
                         c.stub_page.data()),
          "map the stubs");
    for (const Peripheral* peripheral : board()) {
        const MemoryWindow& w = peripheral->window;
        if (w.size != 0) {
            check(uc_mmio_map(core->uc, w.base, w.size, window_read, const_cast<MemoryWindow*>(&w),
                              window_write, const_cast<MemoryWindow*>(&w)),
                  "map a peripheral's registers");
        }
    }
    uc_hook hook;
    check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(return_hook),
                      core.get(), RETURN_ADDRESS, RETURN_ADDRESS),
          "hook the return address");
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
    // A branch to itself waits for a stop from outside instead of spinning, unless every
    // instruction moves the clock (--cpu-clock) or a debugger may step, break or halt there
    // and cannot say when it will not (it then sees the core spin, as the handheld's would).
    if (!c.settings.cpu_clock && (!core_hooks().moves_pc || core_hooks().may_idle != nullptr)) {
        for (uint32_t at : c.self_branches) {
            check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE,
                              reinterpret_cast<void*>(self_branch_hook), core.get(), at, at),
                  "hook a branch to itself");
        }
    }
    if (c.settings.count && core_hooks().moves_pc) {
        check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(count_hook),
                          core.get(), WINDOW_BASE, uint64_t{WINDOW_BASE} + WINDOW_SIZE - 1),
              "hook counting");
    } else if (c.settings.count) {
        core->counted_lengths = std::make_unique<BlockLengths>();
        check(uc_hook_add(core->uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(count_block_hook),
                          core.get(), WINDOW_BASE, uint64_t{WINDOW_BASE} + WINDOW_SIZE - 1),
              "hook counting");
        for (const Range& range : c.conditional) {
            check(uc_hook_add(core->uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(count_hook),
                              core.get(), range.first, range.second),
                  "hook counting");
        }
    }
    if (c.settings.cpu_clock) {
        check(uc_hook_add(core->uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook),
                          core.get(), WINDOW_BASE, uint64_t{WINDOW_BASE} + WINDOW_SIZE - 1),
              "hook the instruction clock");
    }
    register_core(core.get());
    for (auto* made : core_hooks().core_made) {
        if (made != nullptr) {
            made(core->uc);
        }
    }
    return core;
}

[[gnu::noinline]] void take_stack(ThreadState& s) {
    std::string name = s.stack_name.empty() ? current_thread_name() : s.stack_name;
    uint32_t budget = s.stack_budget == 0 ? FIRMWARE_STACK : s.stack_budget;
    s.slot = stack_acquire(name, budget);
    if (s.slot < 0) {
        halt("thread \"" + name + "\": no guest stack of " + std::to_string(budget) +
             " bytes can be given (at most " + std::to_string(STACK_MAX) + " bytes, " +
             std::to_string(STACK_SLOTS) + " threads)");
    }
    s.bottom = stack_bottom(s.slot);
    s.top = stack_top(s.slot);
    s.lowest = UINT32_MAX;
    s.next_sp = s.top;
}

inline void ensure_stack(ThreadState& s) {
    if (s.depth == 0) {
        join_device(s);
    }
    if (s.slot < 0) [[unlikely]] {
        take_stack(s);
    }
}

void ensure_stack() {
    ensure_stack(thread_state());
}

// A free engine of the calling context's device for its next entry, made when none is free.
[[gnu::noinline]] Core* take_made_core(ThreadState& s) {
    std::unique_ptr<Core> made = make_core();
    Core* core = made.get();
    core->owner = &s;
    DeviceLink& link = *s.link;
    std::lock_guard lock(link.mutex);
    if (!link.fresh_registers) {
        link.fresh_registers = std::make_unique<KeptRegisters>();
        read_kept(core->uc, *link.fresh_registers);
    }
    hand_over(link, *core, s, s.depth);
    core->generation = link.generation.load();
    core->state = &s;
    core->thread = s.names[s.depth];
    link.made.push_back(std::move(made));
    ++link.opened;
    return core;
}

Core* take_core(ThreadState& s) {
    if (s.depth < PARKED_DEPTHS) [[likely]] {
        // Its own last engine at this depth, untouched since: registers and name are as it left.
        if (Core* core = s.parked[s.depth].exchange(nullptr, std::memory_order_acquire)) {
            core->parked_in.store(nullptr, std::memory_order_relaxed);
            return core;
        }
    }
    if (s.names.size() <= s.depth) [[unlikely]] {
        s.names.resize(s.depth + 1);
        s.names[s.depth] = current_thread_name();
    }
    DeviceLink& link = *s.link;
    const bool per_context = s.device_hooks->moves_pc;
    {
        std::lock_guard lock(link.mutex);
        if (link.free.empty()) {
            // An engine another context keeps for its next entry is as free.
            for (const std::unique_ptr<Core>& core : link.made) {
                if ((!per_context || core->owner == &s) && unpark(link, core.get())) {
                    break;
                }
            }
        }
        // The engine that holds this depth's registers, when one is free, else the last given
        // back: an entry's registers are in one free engine at most, or kept in its state.
        size_t found = link.free.size();
        for (size_t i = link.free.size(); i-- > 0;) {
            Core* core = link.free[i];
            if (per_context && core->owner != &s) {
                continue;
            }
            if (found == link.free.size() || (core->regs_of == &s && core->regs_depth == s.depth)) {
                found = i;
            }
            if (core->regs_of == &s && core->regs_depth == s.depth) {
                break;
            }
        }
        if (found != link.free.size()) {
            Core* core = link.free[found];
            link.free.erase(link.free.begin() + static_cast<std::ptrdiff_t>(found));
            hand_over(link, *core, s, s.depth);
            core->state = &s;
            if (const std::string& name = s.names[s.depth]; core->thread != name) {
                core->thread = name; // read by a stopper under this lock
            }
            return core;
        }
    }
    return take_made_core(s);
}

// The entry on core is over: the engine goes back to the pool, or is closed when its device's
// parts are gone or the pool was reset meanwhile.
void give_core(ThreadState& s, Core* core, size_t depth) {
    DeviceLink& link = *s.link;
    const bool current = link.alive.load(std::memory_order_acquire) &&
                         core->generation == link.generation.load(std::memory_order_acquire);
    if (current && depth < PARKED_DEPTHS) [[likely]] {
        std::atomic<Core*>& slot = s.parked[depth];
        core->parked_in.store(&slot, std::memory_order_relaxed);
        slot.store(core, std::memory_order_release);
        return;
    }
    if (current) {
        std::lock_guard lock(link.mutex);
        link.free.push_back(core);
        return;
    }
    std::lock_guard engines(engine_mutex());
    std::lock_guard lock(link.mutex);
    close_engine(link, core);
}

// Holds an engine for one entry, and gives it back however the entry ends.
class HeldCore {
  public:
    explicit HeldCore(ThreadState& s) : state_(s), core_(take_core(s)), depth_(s.depth) {
        s.held.push_back(core_);
    }
    ~HeldCore() {
        state_.held.pop_back();
        give_core(state_, core_, depth_);
    }
    HeldCore(const HeldCore&) = delete;
    HeldCore& operator=(const HeldCore&) = delete;
    Core& core() { return *core_; }

  private:
    ThreadState& state_;
    Core* core_;
    size_t depth_;
};

// The calling thread runs with this stack pointer, inside its stack.
void seen(ThreadState& s, uint32_t sp) {
    if (sp < s.lowest) {
        s.lowest = sp;
        stack_seen(s.slot, sp);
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
    if (auto* fault = core_hooks().fault; fault != nullptr) {
        fault(uc, kind, pc);
    }
    std::string text = "fault in thread \"" + current_thread_name() + "\": " + kind + " at " +
                       hex(address) + "\n  pc " + hex(pc) + " " + describe_address(pc) +
                       registers(uc, pc);
    halt(text);
}

// A frame larger than the guard can leave the stack pointer below it without a single access
// in it; every firmware call checks that the caller's stack pointer is inside its stack.
void check_stack_pointer(const Call& call, ThreadState& state) {
    if (state.slot < 0) {
        return;
    }
    uint32_t bottom = state.bottom;
    if (call.sp >= bottom && call.sp <= state.top) {
        seen(state, call.sp);
        return;
    }
    std::string name = stack_name();
    guest_crash(call, "stack overflow (thread \"" + name + "\" has its stack pointer " +
                          (call.sp < bottom ? std::to_string(bottom - call.sp) + " bytes below"
                                            : std::string("above")) +
                          " its stack)");
}

void import_call(uc_engine* uc, uint64_t address, void* user, ThreadState& s) {
    auto* core = static_cast<Core*>(user);
    Cores& c = *core->device_cores;
    size_t index = static_cast<size_t>((address - STUB_BASE) / 4);
    Call call;
    // The arguments' registers and sp in one library call; lr and r12 are read when needed.
    static int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_SP};
    void* pointers[5] = {&call.r[0], &call.r[1], &call.r[2], &call.r[3], &call.sp};
    uc_reg_read_batch(uc, ids, pointers, 5);
    call.engine = uc;
    call.import = static_cast<uint32_t>(index);
    check_stack_pointer(call, s);
    // A guest entry made from inside this call runs below the caller's frame and arguments.
    uint32_t saved = s.next_sp;
    const Call* outer = s.active_call;
    s.next_sp = call.sp & ~7u;
    core->in_firmware.store(true, std::memory_order_relaxed);
    s.active_call = &call;
    if (c.settings.cpu_clock) {
        core->cycles_run += FIRMWARE_CALL_CYCLES;
        advance_clock(*core);
    }
    const CoreHooks& hooks = *core->device_hooks;
    if (hooks.firmware_enter != nullptr) {
        hooks.firmware_enter(uc);
    }
    c.settings.stubs[index](call);
    if (hooks.firmware_leave != nullptr) {
        hooks.firmware_leave(uc);
    }
    s.active_call = outer;
    core->in_firmware.store(false, std::memory_order_relaxed);
    s.next_sp = saved;
    if (call.has_result) {
        uc_reg_write(uc, UC_ARM_REG_R0, &call.result[0]);
        if (call.wide_result) {
            uc_reg_write(uc, UC_ARM_REG_R1, &call.result[1]);
        }
    }
    if (core->stop_requested.load(std::memory_order_acquire)) {
        // Stopped from outside while the firmware had the call: no more guest code runs.
        uc_emu_stop(uc);
    }
}

// A firmware call, which may end the device: what it throws goes out through enter_guest.
void import_hook(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* core = static_cast<Core*>(user);
    ThreadState& s = *core->state;
    uint32_t saved = s.next_sp;
    const Call* outer = s.active_call;
    try {
        import_call(uc, address, user, s);
    } catch (...) {
        s.active_call = outer;
        core->in_firmware.store(false, std::memory_order_relaxed);
        s.next_sp = saved;
        keep_unwinding(uc, *core);
    }
}

// Parks the calling thread for good: the run is ending because its guest code was stopped,
// and the thread that stopped it reports and exits.
[[noreturn]] void park(Core& core, uint32_t pc) {
    if (registry().ending.load(std::memory_order_acquire)) {
        // The device ends, not the process: the context unwinds out of it.
        if (void (*unwind)() = registry().unwind.load(); unwind != nullptr) {
            core.stop_requested.store(false, std::memory_order_release);
            unwind();
        }
    }
    core.parked_pc = pc;
    core.parked.store(true, std::memory_order_release);
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// WFI or WFE just executed (the core stops after it with the pc past it), or about to be.
const char* sleep_instruction(uint32_t pc) {
    for (uint32_t at : {pc - 2, pc}) {
        const void* p = host_span(at & ~1u, 2);
        if (p == nullptr) {
            continue;
        }
        uint16_t insn;
        std::memcpy(&insn, p, 2);
        if (insn == 0xBF30) {
            return "wfi";
        }
        if (insn == 0xBF20) {
            return "wfe";
        }
    }
    return nullptr;
}

uint32_t sleep_at(uint32_t pc) {
    const void* p = host_span((pc - 2) & ~1u, 2);
    uint16_t insn = 0;
    if (p != nullptr) {
        std::memcpy(&insn, p, 2);
    }
    return insn == 0xBF30 || insn == 0xBF20 ? pc - 2 : pc;
}

// Stops a core's engine from outside, and wakes it if it waits at a branch to itself. The
// caller has set the core's stop_requested.
void stop_engine(Core& core) {
    uc_emu_stop(core.uc);
    { std::lock_guard lock(core.wait_mutex); }
    core.woken.notify_all();
}

// Stops each core's guest code from outside (the request can be lost when it comes between
// two entries, hence the repeats) and says, for each, what ran where and where it stood.
std::vector<std::string> stop_and_describe(const std::vector<Core*>& running) {
    auto until = std::chrono::steady_clock::now() + STOP_GRACE;
    Registry& r = registry();
    std::vector<std::string> out;
    for (Core* core : running) {
        // Every look at the core is under the lock: a core whose thread has ended meanwhile
        // (its entry returned after all) is closed and gone from the registry.
        bool open = true;
        bool parked = false;
        while (true) {
            {
                std::lock_guard lock(r.mutex);
                open = std::find(r.open.begin(), r.open.end(), core) != r.open.end();
                parked = open && core->parked.load(std::memory_order_acquire);
                if (!open || parked || std::chrono::steady_clock::now() >= until) {
                    break;
                }
                stop_engine(*core);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!open) {
            continue;
        }
        uint32_t function = 0;
        uint32_t pc = 0;
        const char* context = nullptr;
        std::string thread;
        {
            std::lock_guard lock(r.mutex);
            function = core->function.load(std::memory_order_relaxed);
            context = core->context.load(std::memory_order_relaxed);
            thread = core->thread;
            pc = core->parked_pc;
        }
        std::string name = describe_address(function & ~1u);
        name = name.substr(0, name.find_first_of("+ "));
        std::string line = "guest code did not return: " + name +
                           (context != nullptr ? " (" + std::string(context) + ")"
                                               : " in thread \"" + thread + "\"");
        if (parked) {
            line += ", stopped at " + hex(pc & ~1u) + " " + describe_address(pc & ~1u);
        }
        out.push_back(line);
    }
    return out;
}

} // namespace

CoreHooks& core_hooks() {
    return device_part<CoreHooks>();
}

namespace {
uint32_t read_register(void* engine, int id) {
    uint32_t value = 0;
    if (engine != nullptr) {
        uc_reg_read(static_cast<uc_engine*>(engine), id, &value);
    }
    return value;
}
} // namespace

uint32_t Call::lr() const {
    return read_register(engine, UC_ARM_REG_LR);
}

uint32_t Call::r12() const {
    return read_register(engine, UC_ARM_REG_R12);
}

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
    {
        // Engines made for an earlier package or settings are not the ones the new settings
        // make: every engine of a device has the same hooks.
        DeviceLink& link = *registry().link;
        std::lock_guard engines(engine_mutex());
        std::lock_guard lock(link.mutex);
        close_free_engines(link, true);
        ++link.generation;
    }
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
    c.conditional.clear();
    c.self_branches.clear();
    if (c.settings.package != nullptr) {
        c.self_branches = self_branches(*c.settings.package);
    }
    if (c.settings.count && c.settings.package != nullptr) {
        c.conditional = conditional_ranges(*c.settings.package);
    }
}

void set_thread_stack(const std::string& name, uint32_t budget) {
    ThreadState& state = thread_state();
    state.stack_name = name;
    state.stack_budget = budget;
}

void release_thread_stack() {
    ThreadState& state = thread_state();
    if (state.slot >= 0 && state.depth == 0) {
        stack_release(state.slot);
        state.slot = -1;
        state.lowest = UINT32_MAX;
    }
}

void reset_thread_cores() {
    ThreadState& state = thread_state();
    if (state.depth != 0) {
        return;
    }
    if (!state.link) {
        return;
    }
    // Every free engine of the device closes now; one another context holds closes when it is
    // given back.
    std::lock_guard engines(engine_mutex());
    std::lock_guard lock(state.link->mutex);
    close_free_engines(*state.link, true);
    ++state.link->generation;
    // The calling thread's next entries start from fresh engines' registers, as on new engines.
    state.saved.clear();
    state.names.clear();
}

uint32_t enter_guest(uint32_t function, const uint32_t* args, unsigned count) {
    ThreadState& thread = thread_state(); // one look-up, not one per use
    ensure_stack(thread);
    Cores& c = *thread.device_cores;
    HeldCore held(thread);
    Core& core = held.core();
    // What the last entry on this engine left of its call, when it did not return.
    core.faulted = false;
    core.exact_pc = false;
    uc_engine* uc = core.uc;
    if (thread.device_registry->stopping.load(std::memory_order_acquire)) {
        // The run is ending: no guest code starts any more.
        park(core, function);
    }
    // The arguments, sp and lr in one call: each library call costs about as much as a few
    // guest instructions.
    static int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                        UC_ARM_REG_R3, UC_ARM_REG_SP, UC_ARM_REG_LR};
    uint32_t values[6] = {};
    for (unsigned i = 0; i < 4 && i < count; ++i) {
        values[i] = args[i];
    }
    values[4] = thread.next_sp & ~7u;
    values[5] = RETURN_ADDRESS | 1u;
    void* pointers[6] = {&values[0], &values[1], &values[2], &values[3], &values[4], &values[5]};
    uc_reg_write_batch(uc, ids, pointers, 6);
    uint32_t sp = values[4];
    seen(thread, sp);
    uint64_t before = core.instructions;
    uint64_t cycles_before = core.cycles_run;
    uint32_t saved_sp = thread.next_sp;
    ++thread.depth;
    core.returned = false;
    core.function.store(function, std::memory_order_relaxed);
    core.context.store(interrupt_source(), std::memory_order_relaxed);
    core.serial.fetch_add(1, std::memory_order_release);
    const CoreHooks& hooks = *thread.device_hooks;
    if (hooks.guest_enter != nullptr) {
        hooks.guest_enter(uc);
    }
    uc_err err = uc_emu_start(uc, function | 1u, NEVER_REACHED, 0, 0);
    if (hooks.guest_leave != nullptr && !core.faulted && err == UC_ERR_OK) {
        hooks.guest_leave(uc);
    }
    core.serial.fetch_add(1, std::memory_order_release);
    --thread.depth;
    thread.next_sp = saved_sp;
    if (core.unwinding) {
        std::rethrow_exception(std::exchange(core.unwinding, nullptr));
    }
    if (c.settings.cpu_clock && core.returned) {
        advance_clock(core);
    }
    if (!core.returned && core.stop_requested.load(std::memory_order_acquire)) {
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        park(core, pc);
    }
    if (core.faulted) {
        // The hook saw the pc of the access's block; the report names the instruction.
        uint32_t at = core.fault_pc;
        if (!core.exact_pc) {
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
    if (!core.returned) {
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        if (const char* sleep = sleep_instruction(pc)) {
            // Nothing raises an interrupt into guest code: the core would sleep for ever. The
            // report is at the sleep, the register dump's pc included.
            uint32_t at = sleep_at(pc);
            uc_reg_write(uc, UC_ARM_REG_PC, &at);
            report(uc, std::string(sleep) + " waits for an interrupt that never comes", at, at);
        }
        report(uc, "guest code stopped without returning", pc, pc);
    }
    // sp and r0 in one call: each library call costs about as much as a few guest instructions.
    static int after_ids[] = {UC_ARM_REG_SP, UC_ARM_REG_R0};
    uint32_t after[2] = {};
    void* after_pointers[2] = {&after[0], &after[1]};
    uc_reg_read_batch(uc, after_ids, after_pointers, 2);
    uint32_t sp_after = after[0];
    if (sp_after != sp) {
        report(uc,
               "the function returned with its stack pointer moved by " +
                   std::to_string(static_cast<int32_t>(sp_after - sp)) + " bytes",
               sp_after, RETURN_ADDRESS);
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
        uint64_t cycles = core.cycles_run - cycles_before;
        s.cycles_min = std::min(s.cycles_min, cycles);
        s.cycles_max = std::max(s.cycles_max, cycles);
        s.cycles_sum += cycles;
    }
    return after[1];
}

std::vector<std::string> stop_guests() {
    Registry& r = registry();
    std::vector<Core*> running;
    {
        std::lock_guard lock(r.mutex);
        for (Core* core : r.open) {
            if (core->serial.load(std::memory_order_acquire) % 2 == 1 &&
                !core->in_firmware.load(std::memory_order_relaxed)) {
                running.push_back(core);
            }
        }
        // With nothing running, nothing is stopped: the run goes on to its normal end.
        if (!running.empty()) {
            r.stopping.store(true, std::memory_order_release);
            for (Core* core : running) {
                core->stop_requested.store(true, std::memory_order_release);
            }
        }
    }
    return stop_and_describe(running);
}

void set_guest_unwind(void (*unwind)()) {
    registry().unwind.store(unwind);
}

bool guests_ended() {
    return registry().ending.load(std::memory_order_acquire);
}

void end_guests() {
    Registry& r = registry();
    // Called in a context (a fault found in a firmware call or a hook, the script's end), the
    // caller has the device's one core: every other entry is held in a firmware call until the
    // core comes back, so none can leave its engine while this waits, and it stops when that
    // call returns; the caller's own entries are below it on its stack. Waiting for them would
    // only ever last the whole grace. From another host thread (the guest watchdog), a firmware
    // call may return meanwhile.
    const bool holds_the_core = sim::sched::is_context();
    std::vector<const Core*> own;
    if (holds_the_core) {
        for (const Core* core : thread_state().held) {
            own.push_back(core);
        }
    }
    auto held = [&](const Core* core) {
        return holds_the_core && (core->in_firmware.load(std::memory_order_relaxed) ||
                                  std::find(own.begin(), own.end(), core) != own.end());
    };
    std::vector<std::pair<Core*, uint64_t>> running;
    {
        std::lock_guard lock(r.mutex);
        r.ending.store(true, std::memory_order_release);
        r.stopping.store(true, std::memory_order_release);
        for (Core* core : r.open) {
            core->stop_requested.store(true, std::memory_order_release);
            uint64_t serial = core->serial.load(std::memory_order_acquire);
            if (serial % 2 == 1 && !held(core)) {
                running.emplace_back(core, serial);
            }
        }
    }
    // The request can be lost when it comes between two blocks' checks: it is repeated until
    // each entry has left the engine (or the grace is over: it then stops at its next firmware
    // call or entry).
    auto until = std::chrono::steady_clock::now() + STOP_GRACE;
    for (auto [core, serial] : running) {
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(r.mutex);
                bool open = std::find(r.open.begin(), r.open.end(), core) != r.open.end();
                if (!open || core->serial.load(std::memory_order_acquire) != serial ||
                    core->parked.load(std::memory_order_acquire)) {
                    break;
                }
                stop_engine(*core);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

namespace {

// The guest watchdog's thread, a part of its device (it reads the clock and the cores).
struct GuestWatchdog : DeviceThread {};

void watch_loop(uint64_t deadline_ns, const std::string& limit, DeviceThread& watchdog) {
    set_thread_name("guest-watchdog");
    // The deadline's distance, on the watchdogs' clock, which stands still while a
    // debugger holds the core.
    uint64_t now = uptime_ns();
    uint64_t wake = sched::watch_ns() + (now < deadline_ns ? deadline_ns - now : 0);
    while (sched::watch_ns() < wake) {
        if (watchdog.nap(WATCH_POLL)) {
            return;
        }
    }
    // Past the deadline, an entry still running at two looks a poll apart is stuck.
    std::map<Core*, uint64_t> seen;
    while (!watchdog.stopping) {
        if (sched::debugger_holding()) {
            seen.clear();
            watchdog.nap(WATCH_POLL);
            continue;
        }
        std::vector<Core*> stuck;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            std::map<Core*, uint64_t> now_seen;
            for (Core* core : r.open) {
                uint64_t serial = core->serial.load(std::memory_order_acquire);
                if (serial % 2 == 1 && !core->in_firmware.load(std::memory_order_relaxed)) {
                    now_seen[core] = serial;
                    auto it = seen.find(core);
                    if (it != seen.end() && it->second == serial) {
                        stuck.push_back(core);
                    }
                }
            }
            seen = std::move(now_seen);
            if (!stuck.empty()) {
                r.stopping.store(true, std::memory_order_release);
                for (Core* core : stuck) {
                    core->stop_requested.store(true, std::memory_order_release);
                }
            }
        }
        if (!stuck.empty()) {
            std::string text = "the run did not end within " + limit + ": ";
            // An interrupt handler stuck in guest code holds the one core: it is named
            // first, as the runner's watchdog names it.
            uint64_t since = 0;
            std::string busy = interrupt_running(&since);
            bool named = !busy.empty();
            if (named) {
                text += busy + " has not returned for " +
                        std::to_string((sched::wall_ns() - since) / 1000000u) + " ms";
            }
            std::vector<std::string> lines = stop_and_describe(stuck);
            for (size_t i = 0; i < lines.size(); ++i) {
                text += (i == 0 && !named ? "" : "; ") + lines[i];
            }
            try {
                end_run(TIMEOUT_STATUS, text);
            } catch (const DeviceEnded&) {
                return; // the device's result is the timeout; its contexts unwind
            }
        }
        watchdog.nap(WATCH_POLL);
    }
}

} // namespace

void watch_deadline(uint64_t deadline_ns, const std::string& limit) {
    if (deadline_ns == 0) {
        return;
    }
    GuestWatchdog& w = device_part<GuestWatchdog>();
    if (w.thread.joinable()) {
        return; // one a device
    }
    w.thread =
        std::thread(with_device([deadline_ns, limit, &w] { watch_loop(deadline_ns, limit, w); }));
}

GuestStackData::GuestStackData(const void* data, uint32_t size) {
    ThreadState& state = thread_state();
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
    ThreadState& state = thread_state();
    state.next_sp = saved_;
}

void guest_crash(const Call& call, const std::string& kind) {
    ThreadState& state = thread_state();
    if (state.depth == 0 || state.held.size() < state.depth) {
        halt(kind);
    }
    uc_engine* uc = state.held[state.depth - 1]->uc;
    // The call came from the instruction just before the return address: a 16-bit BLX
    // through a register, or else a 32-bit BL.
    uint32_t lr = call.lr();
    uint32_t pc = (lr & ~1u) - 4;
    if ((lr & ~1u) == RETURN_ADDRESS) {
        // A tail call from the function the firmware entered: no call site is left, the pc
        // is the firmware function's own stub.
        report(uc, kind, STUB_BASE + 4 * call.import, STUB_BASE + 4 * call.import);
    }
    uint16_t before = 0;
    if (const void* p = host_span((lr & ~1u) - 2, 2)) {
        std::memcpy(&before, p, 2);
        if ((before & 0xFF87u) == 0x4780u) {
            pc += 2;
        }
    }
    report(uc, kind, pc, pc);
}

void guest_fault(const std::string& kind) {
    if (active_call() != nullptr) {
        guest_crash(*active_call(), kind);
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
        f.timed = c.settings.cpu_clock && s.calls != 0;
        if (f.timed) {
            f.cycles_min = s.cycles_min;
            f.cycles_max = s.cycles_max;
            f.cycles_mean = static_cast<double>(s.cycles_sum) / static_cast<double>(s.calls);
        }
        out.push_back(f);
    }
    return out;
}

uint64_t engines_opened() {
    DeviceLink& link = *registry().link;
    std::lock_guard lock(link.mutex);
    return link.opened;
}

uint64_t instructions_counted() {
    Cores& c = cores();
    std::lock_guard lock(c.stats_mutex);
    return c.total;
}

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
