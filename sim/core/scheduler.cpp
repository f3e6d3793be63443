// The one core: who holds it, the ready queue, the timeline of timed wakes and interrupts, the
// inbox of host commands and the simulated clock (see scheduler.h).
//
// The device's contexts are fibers (Boost.Context). The core passes from fiber to fiber by a
// switch on the host thread that drives the device: the giver names the next owner and jumps
// to its stack. There is no lock in a hand-over: everything below but the inbox is touched only
// by the context that holds the core. Host threads reach the device through the inbox, served
// at switch points.
//
// A host thread that enters (the runner's main thread, a test's own) is a context too. While
// it waits on the core it drives: it runs the fibers on its own stack-switching thread, serves
// due interrupts and commands and moves the clock. Between two such host threads the core
// passes the old way, by a baton: the giver raises the taker's flag and the taker, parked on
// it, spins briefly and then sleeps (a futex). A fiber that must hand the core to another host
// thread first jumps back to its own host thread's stack, which passes the baton and parks.
// When the last entered host thread leaves with fibers still alive, the device starts a host
// thread of its own (the engine) to drive them, parked on the baton while others drive.
//
// So a fiber can resume on a different host thread than it last ran on (only when several host
// threads entered): the per-host-thread words here are read through functions the compiler
// cannot cache an address of across a switch.
#include "sim/core/scheduler.h"

#include <algorithm>
#include <array>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/device.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define FLIPSIM_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define FLIPSIM_TSAN_FIBERS 1
#endif

namespace ctx = boost::context;

namespace sim::sched {

namespace {

// One context's locals (see context_local): made on first use, destroyed in reverse order.
struct Locals {
    std::array<void*, detail::MAX_LOCALS> slots{};
    std::vector<std::pair<void*, void (*)(void*)>> made;
    ~Locals() {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            it->second(it->first);
        }
    }
};

// How long past an entry's wall time the realtime pace sleeps, to serve what falls due
// meanwhile with it (see Core::wait_for_wall).
constexpr uint64_t PACE_BATCH_NS = 250'000;

// A fiber's stack: big enough for an engine translating guest code with the sanitizers on
// (pages are only touched as used), with a guard page below.
constexpr size_t FIBER_STACK = 8u << 20;

} // namespace

struct Context {
    std::string name;
    // The core it belongs to, and that core's stamp (a core made later may reuse the address;
    // a context a thread still names outlives its core).
    const void* core = nullptr;
    uint64_t stamp = 0;
    bool is_fiber = false;
    bool retired = false;        // the engine, once it handed the core on for good
    std::atomic<uint32_t> go{0}; // a host thread's baton
    bool runnable = false;       // popped from the ready queue (not merely driving)
    bool notified = false;
    bool in_ready = false;
    WaitList* list = nullptr;
    bool timed = false;
    std::pair<uint64_t, uint64_t> timer{0, 0};
    // Where it resumes: a fiber's whenever it does not run; a host thread's while that thread
    // runs a fiber.
    ctx::fiber resume;
    std::unique_ptr<Locals> locals; // a fiber's
    // The stack, as the sanitizers are told of it on a switch.
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;
};

namespace {

using Key = std::pair<uint64_t, uint64_t>; // (simulated time, sequence)

struct Entry {
    Context* context = nullptr;      // a timed wake
    std::function<void()> interrupt; // or an interrupt
};

thread_local Context* tl_running = nullptr; // the context running on this host thread
thread_local Context* tl_host = nullptr;    // this host thread's own context (entered)
thread_local Locals host_locals;          // the locals of this host thread's code (entered or not)
thread_local Locals* tl_locals = nullptr; // those of the context running here (null: host_locals)

// Read and written only through these, never inlined: a fiber may resume on another host
// thread, and the address of a thread_local must not be kept across the switch.
[[gnu::noinline]] Context* read_running() {
    __asm__ volatile("" ::: "memory");
    return tl_running;
}
[[gnu::noinline]] void write_running(Context* c) {
    __asm__ volatile("" ::: "memory");
    tl_running = c;
    tl_locals = c != nullptr && c->is_fiber ? c->locals.get() : nullptr;
}
[[gnu::noinline]] Context* read_host() {
    __asm__ volatile("" ::: "memory");
    return tl_host;
}
[[gnu::noinline]] void write_host(Context* c) {
    __asm__ volatile("" ::: "memory");
    tl_host = c;
}

const std::thread::id main_thread = std::this_thread::get_id();

void cpu_relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

// Waits for the baton: a short spin covers a quick hand-back, then the futex.
void wait_go(Context* c) {
    for (int i = 0; i < 1000; ++i) {
        if (c->go.load(std::memory_order_acquire) != 0) {
            c->go.store(0, std::memory_order_relaxed);
            return;
        }
        cpu_relax();
    }
    while (c->go.load(std::memory_order_acquire) == 0) {
        c->go.wait(0, std::memory_order_acquire);
    }
    c->go.store(0, std::memory_order_relaxed);
}

void give_go(Context* c) {
    c->go.store(1, std::memory_order_release);
    c->go.notify_one();
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The calling host thread, for ThreadSanitizer. (AddressSanitizer learns a host thread's stack
// on the first switch away from it.)
void note_host_stack([[maybe_unused]] Context* c) {
#if FLIPSIM_TSAN_FIBERS
    c->tsan_fiber = __tsan_get_current_fiber();
#endif
}

// A fiber's stack allocator that tells its context where the stack is.
struct NotedStack {
    Context* context;
    ctx::stack_context allocate() {
        ctx::stack_context made = ctx::protected_fixedsize_stack(FIBER_STACK).allocate();
        context->stack_bottom = static_cast<char*>(made.sp) - made.size;
        context->stack_size = made.size;
        return made;
    }
    void deallocate(ctx::stack_context& made) noexcept {
        ctx::protected_fixedsize_stack(FIBER_STACK).deallocate(made);
    }
};

// The sanitizers' halves of a switch: before it, on the stack being left (`leaving` null when
// that stack is ending), and after it, on the stack arrived on.
//
// ThreadSanitizer keeps a call stack per fiber: the switch to `next` is told it just before the
// jump, so the frame of the jump's own call lands on `next`'s and the return from it, there,
// takes it off again. A fiber that ends returns through frames of its own after this, so it is
// not told then: the host thread's stack it always ends on tells it on arrival (Core::jump).
void before_switch([[maybe_unused]] Context* leaving, [[maybe_unused]] Context* next) {
#if FLIPSIM_ASAN_FIBERS
    __sanitizer_start_switch_fiber(leaving != nullptr ? &leaving->asan_fake_stack : nullptr,
                                   next->stack_bottom, next->stack_size);
#endif
#if FLIPSIM_TSAN_FIBERS
    if (leaving != nullptr) {
        __tsan_switch_to_fiber(next->tsan_fiber, 0);
    }
#endif
}

void after_switch([[maybe_unused]] Context* arrived, [[maybe_unused]] Context* left) {
#if FLIPSIM_ASAN_FIBERS
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(arrived->asan_fake_stack, &bottom, &size);
    if (left != nullptr && left->stack_bottom == nullptr) {
        left->stack_bottom = bottom; // a host thread's stack, left for the first time
        left->stack_size = size;
    }
#endif
}

} // namespace

struct Core {
    // Made with the core: tells this core's contexts from a later one's at the same address.
    const uint64_t stamp = steady_ns();
    std::atomic<Context*> owner{nullptr};
    std::deque<Context*> ready;
    std::vector<Context*> all; // in order of creation: the driver is chosen from here
    std::map<Key, Entry> timeline;
    std::unordered_map<uint64_t, uint64_t> interrupt_times;
    // Nodes of both kept for reuse: a line at its full rate schedules an interrupt a byte, and
    // a node taken from here costs no allocation (nor its free).
    static constexpr size_t SPARE_NODES = 64;
    std::vector<std::map<Key, Entry>::node_type> spare_entries;
    std::vector<std::unordered_map<uint64_t, uint64_t>::node_type> spare_times;
    std::atomic<uint64_t> sequence{0};
    bool in_command = false; // running a command posted by a host thread
    std::atomic<uint64_t> now{0};
    std::atomic<uint64_t> next_due{NEVER};
    std::atomic<uint64_t> moves{0};
    // When the oldest byte a port holds was made: on the simulated clock (NEVER when no port
    // holds any) and on the host's.
    std::atomic<uint64_t> held_since{NEVER};
    std::atomic<uint64_t> held_wall{0};

    std::atomic<bool> realtime{false};
    std::chrono::steady_clock::time_point wall_origin;
    uint64_t sim_origin = 0;

    // The inbox: the one way in from host threads. Its lock also guards the core's passing to
    // and from nobody (a host thread takes a free core, the last context leaves it).
    std::mutex inbox_mutex;
    std::condition_variable idle;
    bool idling = false;
    std::deque<std::function<void()>> inbox;
    std::atomic<bool> inbox_pending{false};
    // Commands served so far, and whether a host thread waits for one of them (see
    // post_command: once the device's parts are going, a command is waited for).
    std::atomic<bool> parts_going{false}; // set at the end of the Device's stop
    std::atomic<uint64_t> commands_done{0};
    uint64_t commands_posted = 0; // with the inbox lock
    std::atomic<bool> command_awaited{false};
    std::condition_variable command_served;

    // A switch's bookkeeping: whose stack was left (its resume point is stored on arrival), a
    // fiber that ended (freed on arrival), and for a host thread's stack arrived on, a host
    // thread to pass the baton to or a fiber to go on to.
    Context* switched_from = nullptr;
    Context* ended = nullptr;
    Context* baton_to = nullptr;
    Context* then_to = nullptr;

    // The device's own driving thread while no entered host thread is on the core (waiting in
    // `engine_parked`, so that pick_driver finds it), and the last one, which ended.
    std::thread engine_thread;
    Context* engine = nullptr;
    std::thread retired_engine;
    Context* retired = nullptr;
    WaitList engine_parked;
    std::atomic<bool> stopping{false};

    // The device has ended (sim/device.h): every wait and switch point of its contexts throws
    // DeviceEnded, and they unwind to where they started. fibers_alive counts the fibers not
    // yet unwound, for a stop that waits for them off the core.
    std::atomic<bool> device_ended{false};
    std::atomic<uint32_t> fibers_alive{0};
    std::condition_variable fibers_gone; // with inbox_mutex

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    Context* own(Context* c) const {
        c->core = this;
        c->stamp = stamp;
        return c;
    }

    // The context the calling code runs in, or nullptr.
    Context* self() const {
        Context* c = read_running();
        return c != nullptr && c->core == this && c->stamp == stamp ? c : nullptr;
    }
    Context* host_self() const {
        Context* c = read_host();
        return c != nullptr && c->core == this && c->stamp == stamp ? c : nullptr;
    }
    bool on_core() const {
        Context* c = self();
        return c != nullptr && owner.load(std::memory_order_relaxed) == c;
    }

    // Only the context on the core moves the count; the watchdog reads it from outside.
    void count_move() {
        moves.store(moves.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void update_next_due() {
        next_due.store(timeline.empty() ? NEVER : timeline.begin()->first.first);
    }

    void make_ready(Context* c, bool notified) {
        if (c->list != nullptr) {
            auto& w = c->list->waiters_;
            if (w.front() == c) {
                w.pop_front(); // a notify's, the common case
            } else {
                w.erase(std::find(w.begin(), w.end(), c));
            }
            c->list = nullptr;
        }
        if (c->timed) {
            forget_entry(timeline.extract(c->timer));
            c->timed = false;
            update_next_due();
        }
        c->notified = notified;
        c->in_ready = true;
        ready.push_back(c);
    }

    Key add(uint64_t at, Entry entry, uint64_t id) {
        Key key{at, id};
        if (spare_entries.empty()) {
            timeline.emplace(key, std::move(entry));
        } else {
            auto node = std::move(spare_entries.back());
            spare_entries.pop_back();
            node.key() = key;
            node.mapped() = std::move(entry);
            timeline.insert(std::move(node));
        }
        update_next_due();
        return key;
    }

    // Keeps a node taken out of the timeline for the next add, its interrupt let go now.
    void forget_entry(std::map<Key, Entry>::node_type node) {
        if (node.empty()) {
            return;
        }
        node.mapped() = Entry{};
        if (spare_entries.size() < SPARE_NODES) {
            spare_entries.push_back(std::move(node));
        }
    }

    void add_time(uint64_t id, uint64_t at) {
        if (spare_times.empty()) {
            interrupt_times.emplace(id, at);
            return;
        }
        auto node = std::move(spare_times.back());
        spare_times.pop_back();
        node.key() = id;
        node.mapped() = at;
        interrupt_times.insert(std::move(node));
    }

    void forget_time(std::unordered_map<uint64_t, uint64_t>::node_type node) {
        if (!node.empty() && spare_times.size() < SPARE_NODES) {
            spare_times.push_back(std::move(node));
        }
    }
    Key add(uint64_t at, Entry entry) {
        return add(at, std::move(entry), sequence.fetch_add(1, std::memory_order_relaxed));
    }

    // A command from a host thread: `take_free` runs it at once on a core nobody holds.
    void post_command(std::function<void()> command);

    uint64_t wall_sim() const {
        auto elapsed = std::chrono::steady_clock::now() - wall_origin;
        return sim_origin +
               static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }

    // The wall time at which the clock reads `at` under the realtime pace. The mapping is
    // fixed, so a late wake-up shortens the next wait instead of delaying every later one.
    std::chrono::steady_clock::time_point wall_at(uint64_t at) const {
        return wall_origin + std::chrono::nanoseconds(at - sim_origin);
    }

    // Under the realtime pace, waits until the wall clock reaches simulated time `due`, asleep
    // on the absolute deadline and then PACE_BATCH_NS longer: what falls due meanwhile is
    // served in one go once it wakes, so at the line rate (a byte slot every 87 us) the driver
    // sleeps and wakes a few times a millisecond instead of once a slot, at its share of a core.
    // The device runs that much behind the wall clock at most (and a sleeper wakes some tens of
    // microseconds late besides); a command from the host ends the wait at once. True once
    // `due` is reached; false when a command came first or the pace changed, with the clock
    // moved up to the wall clock. Only the driver waits here, so nothing but the inbox can
    // change meanwhile.
    bool wait_for_wall(uint64_t due) {
        using clock = std::chrono::steady_clock;
        // A far deadline is waited for in slices, well inside the clock's range.
        constexpr uint64_t slice = 1'000'000'000;
        uint64_t sim_now = std::max(now.load(), sim_origin);
        uint64_t target_sim = due - sim_now > slice ? sim_now + slice : due;
        if (clock::now() >= wall_at(target_sim)) {
            // Behind the wall clock already: no sleep. More than a slice behind (the core was
            // held, by a debugger or a long host call), the clock catches up in one step; left
            // where it was, the next call would find the same slice and the driver would spin.
            if (target_sim != due) {
                now.store(std::max(now.load(), std::min(wall_sim(), due)));
            }
            return target_sim == due;
        }
        clock::time_point target =
            wall_at(target_sim) + std::chrono::nanoseconds(target_sim == due ? PACE_BATCH_NS : 0);
        auto changed = [&] { return !realtime.load() || !inbox.empty() || stopping.load(); };
        bool came = false;
        {
            std::unique_lock lock(inbox_mutex);
            idling = true;
            came = idle.wait_until(lock, target, changed);
            idling = false;
        }
        if (!came && target_sim == due) {
            return true;
        }
        if (realtime.load()) {
            now.store(std::max(now.load(), std::min(wall_sim(), due)));
        }
        return false;
    }

    // Whether the ports' held output must go out before the driver moves the clock to `due`
    // (NEVER: it is about to wait on the host, or to leave the core).
    bool flush_wanted(uint64_t due) const {
        uint64_t since = held_since.load(std::memory_order_relaxed);
        if (since == NEVER) {
            return false;
        }
        if (due == NEVER) {
            return true;
        }
        if (realtime.load(std::memory_order_relaxed)) {
            return due > since + HELD_LATE_NS;
        }
        return wall_ns() - held_wall.load(std::memory_order_relaxed) >= HELD_LATE_NS;
    }

    // Runs one due interrupt or one command; false when there is none.
    bool serve_one() {
        count_move();
        if (!timeline.empty() && timeline.begin()->first.first <= now.load()) {
            auto node = timeline.extract(timeline.begin());
            update_next_due();
            Entry& entry = node.mapped();
            if (entry.context != nullptr) {
                entry.context->timed = false;
                make_ready(entry.context, false);
                forget_entry(std::move(node));
                return true;
            }
            forget_time(interrupt_times.extract(node.key().second));
            try {
                IrqContext irq;
                entry.interrupt();
            } catch (const DeviceEnded&) {
                // The interrupt ended the device: it starts here, and whoever drives unwinds at
                // its own wait.
            }
            forget_entry(std::move(node));
            return true;
        }
        if (inbox_pending.load(std::memory_order_acquire)) {
            std::function<void()> command;
            {
                std::lock_guard lock(inbox_mutex);
                if (inbox.empty()) {
                    inbox_pending.store(false);
                    return false;
                }
                command = std::move(inbox.front());
                inbox.pop_front();
                inbox_pending.store(!inbox.empty());
            }
            in_command = true;
            try {
                command();
            } catch (const DeviceEnded&) {
                // As for an interrupt: a command starts here.
            }
            in_command = false;
            command = nullptr; // what it holds goes before its poster hears it was served
            commands_done.fetch_add(1, std::memory_order_release);
            if (command_awaited.load(std::memory_order_acquire)) {
                std::lock_guard lock(inbox_mutex);
                command_served.notify_all();
            }
            return true;
        }
        return false;
    }

    // Leaves `me`'s stack for `next`'s on this host thread; returns when someone switches
    // back to `me` (on whichever host thread then drives).
    void jump(Context* me, Context* next) {
        switched_from = me;
        before_switch(me, next);
        ctx::fiber from = std::move(next->resume).resume();
#if FLIPSIM_TSAN_FIBERS
        if (ended != nullptr) {
            __tsan_switch_to_fiber(me->tsan_fiber, 0);
        }
#endif
        arrive(me, std::move(from));
    }

    // The first thing a context does on the stack it arrived on.
    void arrive(Context* me, ctx::fiber&& from) {
        after_switch(me, switched_from);
        write_running(me);
        if (switched_from != nullptr) {
            switched_from->resume = std::move(from);
            switched_from = nullptr;
        }
        if (ended != nullptr) {
#if FLIPSIM_TSAN_FIBERS
            __tsan_destroy_fiber(ended->tsan_fiber);
#endif
            delete ended;
            ended = nullptr;
        }
    }

    // On a host thread's own stack, after a fiber jumped back to it: runs the fiber an ending
    // one left the core to, or passes the baton on as asked and parks until the core comes
    // back.
    void after_fiber(Context* me) {
        while (true) {
            if (then_to != nullptr) {
                Context* to = then_to;
                then_to = nullptr;
                jump(me, to);
                continue;
            }
            if (baton_to != nullptr) {
                Context* to = baton_to;
                baton_to = nullptr;
                if (me == engine) {
                    retire_engine(to);
                    return;
                }
                give_go(to);
                take_baton(me);
                if (stopping.load()) {
                    return;
                }
                continue;
            }
            return;
        }
    }

    // Hands the core from `me` (which waits, and returns here once it has the core back) to
    // `next`.
    void hand_to(Context* me, Context* next) {
        count_move();
        owner.store(next, std::memory_order_relaxed);
        if (next->is_fiber) {
            jump(me, next);
            if (!me->is_fiber) {
                after_fiber(me);
            }
            return;
        }
        Context* host = host_self();
        if (next == host) {
            jump(me, next); // this thread's own stack, under the running fiber
            return;
        }
        if (me->is_fiber) {
            // Off this thread first: its own stack passes the baton.
            baton_to = next;
            jump(me, host);
            return;
        }
        if (me == engine) {
            retire_engine(next);
            return;
        }
        give_go(next);
        take_baton(me);
    }

    // A host thread waits for the baton. One the engine handed over waits for the engine's
    // thread to end, before it goes on with the core (the device may end next).
    void take_baton(Context* me) {
        wait_go(me);
        if (retired_engine.joinable()) {
            retired_engine.join();
            delete retired;
            retired = nullptr;
        }
    }

    // The engine hands the core to an entered host thread and ends: a device whose host
    // threads are all back keeps no thread of its own (a test's fork sees only its own).
    void retire_engine(Context* to) {
        Context* e = engine;
        all.erase(std::find(all.begin(), all.end(), e));
        auto& parked = engine_parked.waiters_;
        parked.erase(std::find(parked.begin(), parked.end(), e));
        e->list = nullptr;
        e->retired = true;
        engine = nullptr;
        retired = e;
        retired_engine = std::move(engine_thread);
        give_go(to);
    }

    // A driver for a leaving context: a context that waits (in a list or on a timer), other
    // than `leaving`; when `leaving` is a host thread, only another host thread can drive.
    Context* pick_driver(Context* leaving) {
        for (Context* c : all) {
            if (c != leaving && !c->in_ready && (c->list != nullptr || c->timed) &&
                (leaving->is_fiber || !c->is_fiber)) {
                return c;
            }
        }
        if (!leaving->is_fiber &&
            std::any_of(all.begin(), all.end(), [](Context* c) { return c->is_fiber; })) {
            return start_engine();
        }
        return nullptr;
    }

    Context* start_engine();

    // The caller (`me`, on the core) waits: returns once it has been made ready and taken off
    // the ready queue, having driven the device meanwhile.
    void dispatch(Context* me) {
        while (true) {
            if (me->retired) {
                return; // the engine, having handed the core on
            }
            if (stopping.load(std::memory_order_relaxed)) {
                if (me == engine) {
                    return;
                }
                if (me->is_fiber && host_self() == engine) {
                    jump(me, engine); // the device ends: its engine stops, this fiber stays
                    continue;
                }
            }
            if (serve_one()) {
                continue;
            }
            if (!ready.empty()) {
                Context* next = ready.front();
                ready.pop_front();
                next->in_ready = false;
                next->runnable = true;
                if (next == me) {
                    return;
                }
                hand_to(me, next);
                if (me->runnable) {
                    return;
                }
                continue; // handed back as the driver
            }
            if (timeline.empty()) {
                if (flush_wanted(NEVER)) {
                    flush_ports();
                    continue;
                }
                {
                    std::unique_lock lock(inbox_mutex);
                    idling = true;
                    idle.wait(lock, [&] { return !inbox.empty() || stopping.load(); });
                    idling = false;
                }
                if (realtime.load()) {
                    now.store(std::max(now.load(), wall_sim()));
                }
                continue;
            }
            uint64_t due = timeline.begin()->first.first;
            if (flush_wanted(due)) {
                flush_ports();
                continue;
            }
            if (realtime.load(std::memory_order_relaxed) && !wait_for_wall(due)) {
                continue;
            }
            now.store(std::max(now.load(), due));
        }
    }

    // The caller (`me`, on the core) leaves for good. Interrupts served on the way out still
    // see the leaving context as the caller's. Returns the context to switch to (a fiber
    // leaving jumps there as its stack ends; a host thread has already passed the baton and
    // gets nullptr).
    Context* leave(Context* me) {
        all.erase(std::find(all.begin(), all.end(), me));
        me->runnable = false;
        while (true) {
            if (serve_one()) {
                continue;
            }
            Context* next = nullptr;
            if (!ready.empty() && (me->is_fiber || !ready.front()->is_fiber)) {
                next = ready.front();
                ready.pop_front();
                next->in_ready = false;
                next->runnable = true;
            } else {
                if (ready.empty() && flush_wanted(NEVER)) {
                    flush_ports();
                    continue;
                }
                next = pick_driver(me);
            }
            if (next == nullptr && me->is_fiber) {
                // Only when nothing waits, not even the host thread under this fiber: that
                // one drives whatever comes next.
                next = host_self();
            }
            if (next == nullptr) {
                std::unique_lock lock(inbox_mutex);
                if (!inbox.empty()) {
                    continue;
                }
                owner.store(nullptr);
                return nullptr;
            }
            count_move();
            owner.store(next, std::memory_order_relaxed);
            if (!me->is_fiber) {
                give_go(next);
                return nullptr;
            }
            // An ending fiber always ends on its host thread's stack, which goes on from
            // there (see before_switch).
            if (next->is_fiber) {
                then_to = next;
            } else if (next != host_self()) {
                baton_to = next;
            }
            return host_self();
        }
    }

    // A host thread joins: takes a free core at once, or asks the one holding it for a turn.
    Context* attach(const std::string& name) {
        auto* c = own(new Context);
        c->name = name;
        note_host_stack(c);
        write_host(c);
        write_running(c);
        {
            std::unique_lock lock(inbox_mutex);
            Context* none = nullptr;
            if (owner.compare_exchange_strong(none, c)) {
                lock.unlock();
                all.push_back(c);
                c->runnable = true;
                return c;
            }
            inbox.push_back([this, c] {
                all.push_back(c);
                make_ready(c, false);
            });
            ++commands_posted;
            inbox_pending.store(true);
            if (idling) {
                idle.notify_all();
            }
        }
        take_baton(c);
        return c;
    }

    // On the core: every context waiting in the device is made ready, to throw DeviceEnded at
    // its wait. The engine is not one of them: it drives them to their end.
    void wake_all() {
        device_ended.store(true);
        for (Context* c : all) {
            if (c != engine && !c->in_ready && (c->list != nullptr || c->timed)) {
                make_ready(c, false);
            }
        }
    }

    // The Device's stop, before any part goes: its fibers wake, unwind and end. The calling
    // thread leaves the core first if it is on it, and waits on the host for the fibers.
    void stop();

    // The calling host thread's context leaves the core for good.
    void detach(Context* c) {
        leave(c);
        write_host(nullptr);
        write_running(nullptr);
        delete c;
    }
};

void Core::post_command(std::function<void()> command) {
    std::unique_lock lock(inbox_mutex);
    if (owner.load() == nullptr && !stopping.load()) {
        lock.unlock();
        // Nobody holds the core: this thread takes it for the command's length.
        Context* was_running = read_running();
        Context* was_host = read_host();
        Context* c = attach("host");
        in_command = true;
        try {
            command();
        } catch (const DeviceEnded&) {
            // As for a posted command: it starts here.
        }
        in_command = false;
        detach(c);
        write_running(was_running);
        write_host(was_host);
        return;
    }
    inbox.push_back(std::move(command));
    uint64_t ticket = ++commands_posted;
    inbox_pending.store(true);
    if (idling) {
        idle.notify_all();
    }
    // Once the device's parts are going, a part's destructor that wakes its own wait list (a
    // service stopping its thread) must not return, and free the list, before the driver (the
    // engine, still holding the core) has served the command that reaches it.
    if (parts_going.load()) {
        command_awaited.store(true, std::memory_order_release);
        command_served.wait(lock, [&] {
            return commands_done.load(std::memory_order_acquire) >= ticket || stopping.load();
        });
    }
}

Context* Core::start_engine() {
    if (engine != nullptr) {
        return engine; // in its list, so pick_driver found it unless it is `leaving`
    }
    auto* e = own(new Context);
    e->name = "engine";
    engine = e;
    all.push_back(e);
    e->list = &engine_parked;
    engine_parked.waiters_.push_back(e);
    engine_thread = std::thread(with_device([this, e] {
        note_host_stack(e);
        write_host(e);
        write_running(e);
        wait_go(e);
        if (!stopping.load()) {
            dispatch(e);
        }
        write_host(nullptr);
        write_running(nullptr);
    }));
    return e;
}

void Core::stop() {
    device_ended.store(true);
    if (Context* me = host_self(); me != nullptr && on_core()) {
        wake_all();
        detach(me); // hands the core to a driver (the engine) for the fibers' unwinding
    } else if (fibers_alive.load() != 0) {
        post_command([this] { wake_all(); });
    }
    std::unique_lock lock(inbox_mutex);
    fibers_gone.wait(lock, [this] { return fibers_alive.load() == 0; });
    parts_going.store(true); // the Device's stops are over: its parts go next
}

Core::~Core() {
    if (engine != nullptr) {
        stopping.store(true);
        {
            std::lock_guard lock(inbox_mutex);
            idle.notify_all();
            command_served.notify_all();
        }
        give_go(engine);
        engine_thread.join();
        delete engine;
    }
    if (retired_engine.joinable()) {
        retired_engine.join();
        delete retired;
    }
}

namespace {

Core& core() {
    return device_part<Core>();
}

// The context the calling code runs in, without making a device or a core for a host thread
// that has neither (a test's helper thread asking whether it is a context).
Context* self_if_any() {
    Device* device = current_device_if_any();
    Core* k = device != nullptr ? device->part_if_made<Core>() : nullptr;
    return k != nullptr ? k->self() : nullptr;
}

// Contexts made by enter() leave the core when their host thread ends. The main thread's do
// not: the process is ending, and nothing is left to hand the core to.
struct Leaver {
    ~Leaver() {
        if (std::this_thread::get_id() == main_thread) {
            return;
        }
        Device* device = current_device_if_any();
        Core* k = device != nullptr ? device->part_if_made<Core>() : nullptr;
        if (k == nullptr) {
            return;
        }
        if (Context* c = k->host_self(); c != nullptr && k->self() == c) {
            k->detach(c);
        }
    }
};
thread_local Leaver leaver;

} // namespace

namespace detail {

size_t next_local_index() {
    static std::atomic<size_t> next{0};
    size_t index = next.fetch_add(1);
    if (index >= MAX_LOCALS) {
        std::fprintf(stderr, "flipsim: more context-local types than %zu\n", MAX_LOCALS);
        std::abort();
    }
    return index;
}

// Never inlined into the scheduler's own functions, which may span a switch: it reads the
// running context's locals straight from this host thread's words.
[[gnu::noinline]] void* local_slot(size_t index, void* (*make)(), void (*destroy)(void*)) {
    Locals* locals = tl_locals != nullptr ? tl_locals : &host_locals;
    void*& slot = locals->slots[index];
    if (slot == nullptr) {
        slot = make();
        locals->made.emplace_back(slot, destroy);
    }
    return slot;
}

} // namespace detail

uint64_t now_ns() {
    return core().now.load(std::memory_order_relaxed);
}

void charge(uint64_t ns) {
    Core& k = core();
    if (k.on_core()) {
        k.now.fetch_add(ns, std::memory_order_relaxed);
    }
}

uint64_t next_due_ns() {
    return core().next_due.load(std::memory_order_relaxed);
}

ClockWords clock_words() {
    Core& k = core();
    return {&k.now, &k.next_due};
}

void point() {
    Core& k = core();
    if (k.device_ended.load(std::memory_order_relaxed) && k.on_core() && !in_interrupt()) {
        throw DeviceEnded{}; // an ended device's contexts unwind (sim/device.h)
    }
    if (k.next_due.load(std::memory_order_relaxed) > k.now.load(std::memory_order_relaxed) &&
        !k.inbox_pending.load(std::memory_order_relaxed)) {
        return;
    }
    if (!k.on_core() || in_interrupt()) {
        return;
    }
    while (k.serve_one()) {
    }
}

uint64_t at(uint64_t at_ns, std::function<void()> interrupt) {
    Core& k = core();
    uint64_t id = k.sequence.fetch_add(1, std::memory_order_relaxed);
    if (at_ns == NEVER) {
        return id; // the end of time never comes
    }
    auto add = [&k, at_ns, id, interrupt = std::move(interrupt)]() mutable {
        k.add(at_ns, Entry{nullptr, std::move(interrupt)}, id);
        k.add_time(id, at_ns);
    };
    if (k.on_core()) {
        add();
    } else {
        k.post_command(std::move(add));
    }
    return id;
}

void cancel(uint64_t id) {
    Core& k = core();
    auto forget = [&k, id] {
        auto it = k.interrupt_times.find(id);
        if (it == k.interrupt_times.end()) {
            return;
        }
        k.forget_entry(k.timeline.extract(Key{it->second, id}));
        k.forget_time(k.interrupt_times.extract(it));
        k.update_next_due();
    };
    if (k.on_core()) {
        forget();
    } else {
        k.post_command(forget);
    }
}

void enter() {
    Core& k = core();
    if (k.self() != nullptr) {
        return;
    }
    if (k.device_ended.load()) {
        throw DeviceEnded{}; // an ended device takes no new context (sim/device.h)
    }
    k.attach("host");
    (void)leaver; // its destructor hands the core on when this thread ends
}

bool is_context() {
    return self_if_any() != nullptr;
}

namespace {

// Where a context would wait, and when it is woken: in an ended device the wait throws, and the
// context unwinds to where it started (sim/device.h).
void check_ended() {
    if (core().device_ended.load(std::memory_order_relaxed)) {
        throw DeviceEnded{};
    }
}

// The caller is on the core and waits in `list` (or only for the deadline, without one).
bool block(WaitList* list, std::deque<Context*>* waiters, uint64_t deadline_ns) {
    Core& k = core();
    if (deadline_ns <= k.now.load()) {
        return false; // a wait that is over before it starts gives nothing up
    }
    Context* c = k.self();
    if (c == nullptr) {
        enter();
        c = k.self();
    }
    check_ended();
    if (in_interrupt()) {
        halt("a blocking call in interrupt context (it would freeze the device's one core)");
    }
    if (k.in_command) {
        halt("a host command waited on the core (commands must not block)");
    }
    c->runnable = false;
    c->notified = false;
    if (list != nullptr) {
        c->list = list;
        waiters->push_back(c);
    }
    if (deadline_ns != NEVER) {
        c->timer = k.add(deadline_ns, Entry{c, {}});
        c->timed = true;
    }
    k.dispatch(c);
    check_ended();
    return c->notified;
}

} // namespace

bool WaitList::wait(uint64_t deadline_ns) {
    return block(this, &waiters_, deadline_ns);
}

void WaitList::notify_all() {
    Core& k = core();
    if (!k.on_core()) {
        k.post_command([this] { notify_all(); });
        return;
    }
    while (!waiters_.empty()) {
        k.make_ready(waiters_.front(), true);
    }
}

void WaitList::notify_one() {
    Core& k = core();
    if (!k.on_core()) {
        k.post_command([this] { notify_one(); });
        return;
    }
    if (!waiters_.empty()) {
        k.make_ready(waiters_.front(), true);
    }
}

uint64_t deadline_after_ms(uint32_t ms, bool forever) {
    if (forever) {
        return NEVER;
    }
    return now_ns() + static_cast<uint64_t>(ms) * 1000000u;
}

void sleep_until(uint64_t at_ns) {
    block(nullptr, nullptr, at_ns);
}

void Mutex::lock() {
    enter();
    Context* me = core().self();
    if (owner_ == me) {
        ++depth_;
        return;
    }
    while (owner_ != nullptr) {
        waiting_.wait(NEVER);
    }
    owner_ = me;
    depth_ = 1;
}

void Mutex::unlock() {
    if (--depth_ == 0) {
        owner_ = nullptr;
        waiting_.notify_one();
    }
}

void Thread::start(const std::string& name, std::function<void()> body) {
    enter();
    Core& k = core();
    auto* c = k.own(new Context);
    c->name = name;
    c->is_fiber = true;
    c->locals = std::make_unique<Locals>();
#if FLIPSIM_TSAN_FIBERS
    c->tsan_fiber = __tsan_create_fiber(0);
#endif
    started_ = true;
    joined_ = false;
    done_.store(false);
    c->resume =
        ctx::fiber(std::allocator_arg, NotedStack{c},
                   [this, c, &k, body = std::move(body)](ctx::fiber&& from) mutable -> ctx::fiber {
                       k.arrive(c, std::move(from));
                       try {
                           body();
                       } catch (const DeviceEnded&) {
                           // The device ended: the fiber started here, and ends as if it
                           // returned.
                       }
                       body = nullptr;
                       while (!finished_.waiters_.empty()) {
                           k.make_ready(finished_.waiters_.front(), true);
                       }
                       done_.store(true);
                       done_.notify_all();
                       Context* next = k.leave(c);
                       if (k.fibers_alive.fetch_sub(1) == 1) {
                           std::lock_guard lock(k.inbox_mutex);
                           k.fibers_gone.notify_all();
                       }
                       // Its locals go on its own stack (a package's engines close), once the
                       // interrupts served on the way out are done with them; nothing else runs
                       // meanwhile.
                       write_running(nullptr);
                       c->locals.reset();
                       k.ended = c;
                       k.switched_from = nullptr;
                       before_switch(nullptr, next);
                       return std::move(next->resume);
                   });
    k.fibers_alive.fetch_add(1);
    k.all.push_back(c);
    k.make_ready(c, false);
}

bool Thread::wait_done(uint64_t deadline_ns) {
    return wait_until(finished_, deadline_ns, [&] { return done_.load(); });
}

void Thread::join() {
    if (!started_ || joined_) {
        return;
    }
    if (self_if_any() != nullptr) {
        wait_done(NEVER);
    } else {
        done_.wait(false);
    }
    joined_ = true;
}

void leave_core() {
    Context* c = self_if_any();
    if (c == nullptr || c->is_fiber) {
        return;
    }
    core().detach(c);
}

OffCore::OffCore() {
    Context* c = self_if_any();
    was_context_ = c != nullptr && !c->is_fiber;
    leave_core();
}

OffCore::~OffCore() {
    if (was_context_) {
        enter();
    }
}

void post(std::function<void()> command) {
    Core& k = core();
    if (k.self() != nullptr) {
        command();
        return;
    }
    k.post_command(std::move(command));
}

void call(std::function<void()> command) {
    if (self_if_any() != nullptr) {
        command();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    post([&] {
        command();
        std::lock_guard lock(mutex);
        done = true;
        done_changed.notify_all();
    });
    std::unique_lock lock(mutex);
    done_changed.wait(lock, [&] { return done; });
}

namespace {

constexpr int FLUSHES = 4;

// The device's ports' flushes (each device its own: one device's port leaving must not take
// another's flush with it).
struct Flushes {
    std::atomic<Flush> slots[FLUSHES];
};

Flushes& flushes() {
    return device_part<Flushes>();
}

} // namespace

void add_flush(Flush flush) {
    for (auto& slot : flushes().slots) {
        if (slot.load() == flush) {
            return;
        }
    }
    for (auto& slot : flushes().slots) {
        Flush empty = nullptr;
        if (slot.compare_exchange_strong(empty, flush)) {
            return;
        }
    }
}

void remove_flush(Flush flush) {
    for (auto& slot : flushes().slots) {
        Flush expected = flush;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void wake_ended() {
    Core& k = core();
    k.device_ended.store(true);
    if (k.on_core()) {
        k.wake_all();
    } else {
        k.post_command([&k] { k.wake_all(); });
    }
}

void output_held() {
    Core& k = core();
    uint64_t never = NEVER;
    // The first byte held sets the times; a later one leaves them to the oldest.
    if (k.held_since.load(std::memory_order_relaxed) == NEVER &&
        k.held_since.compare_exchange_strong(never, k.now.load(std::memory_order_relaxed))) {
        k.held_wall.store(wall_ns(), std::memory_order_relaxed);
    }
}

void flush_ports() {
    // Cleared first: a byte held while the flushes run marks the ports anew.
    core().held_since.store(NEVER);
    for (auto& slot : flushes().slots) {
        if (Flush flush = slot.load(); flush != nullptr) {
            flush();
        }
    }
}

void set_realtime(bool on) {
    Core& k = core();
    auto set = [&k, on] {
        k.realtime.store(on);
        k.wall_origin = std::chrono::steady_clock::now();
        k.sim_origin = k.now.load();
    };
    if (k.on_core()) {
        set();
    } else {
        call(set);
    }
}

bool realtime() {
    return core().realtime.load();
}

uint64_t progress() {
    return core().moves.load(std::memory_order_relaxed);
}

uint64_t wall_ns() {
    return steady_ns();
}

namespace {

struct DebuggerHolds {
    std::mutex mutex;
    int count = 0;
    uint64_t since = 0; // wall_ns() when the current hold began
    uint64_t total = 0; // wall nanoseconds of the holds that ended
};

// The device's own: its watchdogs are its threads, joined before it goes.
DebuggerHolds& holds() {
    return device_part<DebuggerHolds>();
}

} // namespace

void debugger_hold(bool held) {
    if (held) {
        // A stop shows all the device did before it: the peer and the card get what the
        // ports hold, which nothing else would write out while the core is held.
        flush_ports();
    }
    DebuggerHolds& h = holds();
    std::lock_guard lock(h.mutex);
    if (held) {
        if (h.count++ == 0) {
            h.since = wall_ns();
        }
    } else if (h.count > 0 && --h.count == 0) {
        h.total += wall_ns() - h.since;
    }
}

bool debugger_holding() {
    DebuggerHolds& h = holds();
    std::lock_guard lock(h.mutex);
    return h.count > 0;
}

uint64_t watch_ns() {
    DebuggerHolds& h = holds();
    std::lock_guard lock(h.mutex);
    uint64_t now = wall_ns();
    return now - h.total - (h.count > 0 ? now - h.since : 0);
}

} // namespace sim::sched
