// The one core: who holds it, the ready queue, the timeline of timed wakes and interrupts, the
// inbox of host commands and the simulated clock (see scheduler.h).
//
// The core passes from host thread to host thread by a baton: the giver names the next owner
// and raises that context's flag; the taker spins briefly on its flag, then sleeps on it (a
// futex). Everything below is guarded by one host mutex, held only for the bookkeeping.
//
// When the owner blocks and no context is ready, it drives the device itself: it serves due
// interrupts and commands and moves the clock to the next entry of the timeline. A context
// that leaves the core with nobody ready hands it to a waiting context as the driver, which
// carries on the same way until some context is ready.
#include "sim/core/scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/device.h"

namespace sim::sched {

struct Context {
    std::string name;
    std::atomic<uint32_t> go{0};
    bool runnable = false; // popped from the ready queue (not merely driving)
    bool notified = false;
    bool in_ready = false;
    WaitList* list = nullptr;
    bool timed = false;
    std::pair<uint64_t, uint64_t> timer{0, 0};
};

namespace {

using Key = std::pair<uint64_t, uint64_t>; // (simulated time, sequence)

struct Entry {
    Context* context = nullptr;      // a timed wake
    std::function<void()> interrupt; // or an interrupt
};

thread_local Context* self = nullptr;
thread_local bool in_command = false; // running a command posted by a host thread

const std::thread::id main_thread = std::this_thread::get_id();

void cpu_relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

// Waits for the baton: a short spin covers a quick hand-back, then the futex. (Sleeping at
// once costs more than it saves: at the line rate a futex wake-up per hand-over puts the
// device behind the wall clock.)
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

} // namespace

struct Core {
    std::mutex mutex;
    std::condition_variable idle;
    bool idling = false;
    std::atomic<Context*> owner{nullptr};
    std::deque<Context*> ready;
    std::vector<Context*> all; // in order of creation: the driver is chosen from here
    std::map<Key, Entry> timeline;
    std::unordered_map<uint64_t, uint64_t> interrupt_times;
    uint64_t sequence = 0;
    std::deque<std::function<void()>> inbox;
    std::atomic<bool> inbox_pending{false};
    std::atomic<uint64_t> now{0};
    std::atomic<uint64_t> next_due{NEVER};
    std::atomic<uint64_t> moves{0};
    // When the oldest byte a port holds was made: on the simulated clock (NEVER when no port
    // holds any) and on the host's.
    std::atomic<uint64_t> held_since{NEVER};
    std::atomic<uint64_t> held_wall{0};
    // The device has ended: every wait and switch point throws DeviceEnded (wake_ended, stop).
    std::atomic<bool> ended{false};
    std::condition_variable gone; // a context left

    bool realtime = false;
    std::chrono::steady_clock::time_point wall_origin;
    uint64_t sim_origin = 0;

    void update_next_due() {
        next_due.store(timeline.empty() ? NEVER : timeline.begin()->first.first);
    }

    void wake_idle() {
        if (idling) {
            idle.notify_all();
        }
    }

    void make_ready(Context* c, bool notified) {
        if (c->list != nullptr) {
            auto& w = c->list->waiters_;
            w.erase(std::find(w.begin(), w.end(), c));
            c->list = nullptr;
        }
        if (c->timed) {
            timeline.erase(c->timer);
            c->timed = false;
            update_next_due();
        }
        c->notified = notified;
        c->in_ready = true;
        ready.push_back(c);
        wake_idle();
    }

    Key add(uint64_t at, Entry entry) {
        Key key{at, sequence++};
        timeline.emplace(key, std::move(entry));
        update_next_due();
        wake_idle();
        return key;
    }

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

    // Under the realtime pace, waits until the wall clock reaches simulated time `due`: asleep
    // on the absolute deadline until shortly before it, then spinning the last stretch, as a
    // sleeper wakes up tens of microseconds late (the timer's slack, then the host's
    // scheduler). A longer spin holds the clock closer but costs its share of a core: at the
    // line rate the waits are one byte time (87 us) apart. True once `due` is reached; false when
    // something new came first (an earlier entry, a command, a pace change), with the clock
    // moved up to the wall clock. Locked on entry and return.
    bool wait_for_wall(std::unique_lock<std::mutex>& lock, uint64_t due) {
        using clock = std::chrono::steady_clock;
        constexpr auto spin = std::chrono::microseconds(20);
        // A far deadline is waited for in slices, well inside the clock's range.
        constexpr uint64_t slice = 1'000'000'000;
        uint64_t sim_now = std::max(now.load(), sim_origin);
        uint64_t target_sim = due - sim_now > slice ? sim_now + slice : due;
        clock::time_point target = wall_at(target_sim);
        if (clock::now() >= target) {
            return target_sim == due;
        }
        uint64_t seen = sequence;
        auto changed = [&] {
            return !realtime || sequence != seen || !inbox.empty() || !ready.empty() ||
                   timeline.empty() || timeline.begin()->first.first < due;
        };
        idling = true;
        if (target - clock::now() > spin) {
            idle.wait_until(lock, target - spin, changed);
        }
        if (!changed()) {
            // The last stretch, unlocked so that host threads can still post.
            lock.unlock();
            while (clock::now() < target && !inbox_pending.load(std::memory_order_relaxed) &&
                   next_due.load(std::memory_order_relaxed) >= due) {
                cpu_relax();
            }
            lock.lock();
        }
        idling = false;
        if (!realtime) {
            return false;
        }
        bool reached = clock::now() >= target && !changed();
        if (reached && target_sim == due) {
            return true;
        }
        now.store(std::max(now.load(), std::min(wall_sim(), due)));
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
        if (realtime) {
            return due > since + HELD_LATE_NS;
        }
        return wall_ns() - held_wall.load(std::memory_order_relaxed) >= HELD_LATE_NS;
    }

    // Runs the ports' flushes with the lock free; locked on entry and return.
    void flush_unlocked(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        flush_ports();
        lock.lock();
    }

    // Runs one due interrupt or one command; false when there is none.
    bool serve_one(std::unique_lock<std::mutex>& lock) {
        moves.fetch_add(1, std::memory_order_relaxed);
        if (!timeline.empty() && timeline.begin()->first.first <= now.load()) {
            auto node = timeline.extract(timeline.begin());
            update_next_due();
            Entry& entry = node.mapped();
            if (entry.context != nullptr) {
                entry.context->timed = false;
                make_ready(entry.context, false);
                return true;
            }
            interrupt_times.erase(node.key().second);
            lock.unlock();
            try {
                IrqContext irq;
                entry.interrupt();
            } catch (const DeviceEnded&) {
                // The interrupt ended the device: it starts here, and the driver unwinds at its
                // own wait.
            }
            lock.lock();
            return true;
        }
        if (!inbox.empty()) {
            std::function<void()> command = std::move(inbox.front());
            inbox.pop_front();
            inbox_pending.store(!inbox.empty());
            lock.unlock();
            in_command = true;
            try {
                command();
            } catch (const DeviceEnded&) {
                // As for an interrupt: a command starts here.
            }
            in_command = false;
            lock.lock();
            return true;
        }
        return false;
    }

    // Hands the core to `next`. With a caller, returns once the core is back (locked);
    // without one (a context leaving), returns unlocked.
    void hand_to(std::unique_lock<std::mutex>& lock, Context* caller, Context* next) {
        moves.fetch_add(1, std::memory_order_relaxed);
        owner.store(next);
        lock.unlock();
        give_go(next);
        if (caller != nullptr) {
            wait_go(caller);
            lock.lock();
        }
    }

    Context* pick_driver() {
        for (Context* c : all) {
            if (!c->in_ready && (c->list != nullptr || c->timed)) {
                return c;
            }
        }
        return nullptr;
    }

    // The caller owns the core and no longer runs (it waits, or leaves when null). Returns
    // once the caller has been made ready and taken off the ready queue (locked), or, for a
    // leaving caller, once the core has been passed on (unlocked).
    void dispatch(std::unique_lock<std::mutex>& lock, Context* caller) {
        while (true) {
            if (serve_one(lock)) {
                continue;
            }
            if (!ready.empty()) {
                Context* next = ready.front();
                ready.pop_front();
                next->in_ready = false;
                next->runnable = true;
                if (next == caller) {
                    return;
                }
                hand_to(lock, caller, next);
                if (caller == nullptr || caller->runnable) {
                    return;
                }
                continue; // handed back as the driver
            }
            if (caller == nullptr) {
                if (flush_wanted(NEVER)) {
                    flush_unlocked(lock);
                    continue;
                }
                Context* driver = pick_driver();
                if (driver == nullptr) {
                    owner.store(nullptr);
                    lock.unlock();
                    return;
                }
                hand_to(lock, nullptr, driver);
                return;
            }
            if (timeline.empty()) {
                if (flush_wanted(NEVER)) {
                    flush_unlocked(lock);
                    continue;
                }
                idling = true;
                idle.wait(lock);
                idling = false;
                if (realtime) {
                    now.store(std::max(now.load(), wall_sim()));
                }
                continue;
            }
            uint64_t due = timeline.begin()->first.first;
            if (flush_wanted(due)) {
                flush_unlocked(lock);
                continue;
            }
            if (realtime && !wait_for_wall(lock, due)) {
                continue;
            }
            now.store(std::max(now.load(), due));
        }
    }

    Context* attach(std::unique_lock<std::mutex>& lock, const std::string& name) {
        auto* c = new Context;
        c->name = name;
        all.push_back(c);
        if (owner.load() == nullptr) {
            owner.store(c);
            c->runnable = true;
            return c;
        }
        make_ready(c, false);
        lock.unlock();
        wait_go(c);
        lock.lock();
        return c;
    }

    // The calling context (the owner) leaves for good; returns unlocked. Interrupts served on
    // the way out still see the leaving context as the caller's.
    void leave(std::unique_lock<std::mutex>& lock, Context* c);

    // Every context waiting in the device is made ready, to throw DeviceEnded. Locked.
    void wake_all() {
        ended.store(true);
        for (Context* c : all) {
            if (!c->in_ready && (c->list != nullptr || c->timed)) {
                make_ready(c, false);
            }
        }
        wake_idle();
    }

    // The Device's stop, before any part goes: its contexts wake, unwind and leave; the calling
    // thread leaves first if it is one of them.
    void stop();
};

void Core::stop() {
    std::unique_lock lock(mutex);
    wake_all();
    if (self != nullptr && std::find(all.begin(), all.end(), self) != all.end()) {
        leave(lock, self);
        lock.lock();
    }
    gone.wait(lock, [this] { return all.empty(); });
}

void Core::leave(std::unique_lock<std::mutex>& lock, Context* c) {
    all.erase(std::find(all.begin(), all.end(), c));
    gone.notify_all();
    c->runnable = false;
    dispatch(lock, nullptr);
    self = nullptr;
    delete c;
}

namespace {

Core& core() {
    return device_part<Core>();
}

// Contexts made by enter() leave the core when their host thread ends. The main thread's do
// not: the process is ending, and nothing is left to hand the core to.
struct Leaver {
    ~Leaver() {
        if (self == nullptr || std::this_thread::get_id() == main_thread) {
            return;
        }
        Core& k = core();
        std::unique_lock lock(k.mutex);
        k.leave(lock, self);
    }
};
thread_local Leaver leaver;

} // namespace

uint64_t now_ns() {
    return core().now.load(std::memory_order_relaxed);
}

void charge(uint64_t ns) {
    Core& k = core();
    if (self != nullptr && k.owner.load() == self) {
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
    if (self == nullptr || in_interrupt() || k.owner.load() != self) {
        return;
    }
    if (k.ended.load(std::memory_order_relaxed)) {
        throw DeviceEnded{}; // an ended device's contexts unwind (sim/device.h)
    }
    if (k.next_due.load() > k.now.load() && !k.inbox_pending.load()) {
        return;
    }
    std::unique_lock lock(k.mutex);
    while (k.serve_one(lock)) {
    }
}

uint64_t at(uint64_t at_ns, std::function<void()> interrupt) {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    if (at_ns == NEVER) {
        return k.sequence++; // the end of time never comes
    }
    Key key = k.add(at_ns, Entry{nullptr, std::move(interrupt)});
    k.interrupt_times.emplace(key.second, key.first);
    return key.second;
}

void cancel(uint64_t id) {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    auto it = k.interrupt_times.find(id);
    if (it == k.interrupt_times.end()) {
        return;
    }
    k.timeline.erase(Key{it->second, id});
    k.interrupt_times.erase(it);
    k.update_next_due();
}

void enter() {
    if (self != nullptr) {
        return;
    }
    Core& k = core();
    if (k.ended.load()) {
        throw DeviceEnded{}; // an ended device takes no new context (sim/device.h)
    }
    std::unique_lock lock(k.mutex);
    self = k.attach(lock, "host");
    (void)leaver; // its destructor hands the core on when this thread ends
}

bool is_context() {
    return self != nullptr;
}

namespace {

// The caller is on the core and waits in `list` (or only for the deadline, without one).
bool block(WaitList* list, std::deque<Context*>* waiters, uint64_t deadline_ns) {
    Core& k = core();
    if (k.ended.load()) {
        throw DeviceEnded{}; // an ended device's waits unwind its contexts (sim/device.h)
    }
    if (deadline_ns <= k.now.load()) {
        return false; // a wait that is over before it starts gives nothing up
    }
    enter();
    if (in_interrupt()) {
        halt("a blocking call in interrupt context (it would freeze the device's one core)");
    }
    if (in_command) {
        halt("a host command waited on the core (commands must not block)");
    }
    std::unique_lock lock(k.mutex);
    Context* c = self;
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
    k.dispatch(lock, c);
    if (k.ended.load()) {
        throw DeviceEnded{}; // woken by the device's end
    }
    return c->notified;
}

} // namespace

bool WaitList::wait(uint64_t deadline_ns) {
    return block(this, &waiters_, deadline_ns);
}

void WaitList::notify_all() {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    while (!waiters_.empty()) {
        k.make_ready(waiters_.front(), true);
    }
}

void WaitList::notify_one() {
    Core& k = core();
    std::lock_guard lock(k.mutex);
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
    if (owner_ == self) {
        ++depth_;
        return;
    }
    while (owner_ != nullptr) {
        waiting_.wait(NEVER);
    }
    owner_ = self;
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
    auto* c = new Context;
    c->name = name;
    done_ = false;
    {
        std::lock_guard lock(k.mutex);
        k.all.push_back(c);
        k.make_ready(c, false);
    }
    host_ = std::thread([this, c, &device = current_device(), body = std::move(body)] {
        DeviceScope scope(device);
        self = c;
        wait_go(c);
        try {
            body();
        } catch (const DeviceEnded&) {
            // The device ended: the context started here, and leaves the core as if it returned.
        }
        Core& kc = core();
        std::unique_lock lock(kc.mutex);
        done_ = true;
        while (!finished_.waiters_.empty()) {
            kc.make_ready(finished_.waiters_.front(), true);
        }
        kc.leave(lock, c);
    });
}

bool Thread::wait_done(uint64_t deadline_ns) {
    return wait_until(finished_, deadline_ns, [&] {
        Core& k = core();
        std::lock_guard lock(k.mutex);
        return done_;
    });
}

void Thread::join() {
    if (!host_.joinable()) {
        return;
    }
    if (self != nullptr) {
        wait_done(NEVER);
    }
    host_.join();
}

void leave_core() {
    if (self == nullptr) {
        return;
    }
    Core& k = core();
    std::unique_lock lock(k.mutex);
    k.leave(lock, self);
}

OffCore::OffCore() : was_context_(self != nullptr) {
    leave_core();
}

OffCore::~OffCore() {
    if (was_context_) {
        enter();
    }
}

void post(std::function<void()> command) {
    if (self != nullptr) {
        command();
        return;
    }
    Core& k = core();
    std::unique_lock lock(k.mutex);
    if (k.owner.load() == nullptr) {
        // Nobody holds the core: this thread takes it for the command's length.
        self = k.attach(lock, "host");
        lock.unlock();
        try {
            command();
        } catch (const DeviceEnded&) {
            // As for a posted command: it starts here.
        }
        lock.lock();
        k.leave(lock, self);
        return;
    }
    k.inbox.push_back(std::move(command));
    k.inbox_pending.store(true);
    k.wake_idle();
}

void call(std::function<void()> command) {
    if (self != nullptr) {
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
std::atomic<Flush> flushes[FLUSHES];

} // namespace

void add_flush(Flush flush) {
    for (auto& slot : flushes) {
        if (slot.load() == flush) {
            return;
        }
    }
    for (auto& slot : flushes) {
        Flush empty = nullptr;
        if (slot.compare_exchange_strong(empty, flush)) {
            return;
        }
    }
}

void remove_flush(Flush flush) {
    for (auto& slot : flushes) {
        Flush expected = flush;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void wake_ended() {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    k.wake_all();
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
    for (auto& slot : flushes) {
        if (Flush flush = slot.load(); flush != nullptr) {
            flush();
        }
    }
}

void set_realtime(bool on) {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    k.realtime = on;
    k.wall_origin = std::chrono::steady_clock::now();
    k.sim_origin = k.now.load();
    k.wake_idle();
}

bool realtime() {
    Core& k = core();
    std::lock_guard lock(k.mutex);
    return k.realtime;
}

uint64_t progress() {
    return core().moves.load(std::memory_order_relaxed);
}

uint64_t wall_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

namespace {

struct DebuggerHolds {
    std::mutex mutex;
    int count = 0;
    uint64_t since = 0; // wall_ns() when the current hold began
    uint64_t total = 0; // wall nanoseconds of the holds that ended
};

DebuggerHolds& holds() {
    static DebuggerHolds* h = new DebuggerHolds; // never destroyed: watchdogs outlive main
    return *h;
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
