// The simulated device's one core and its clock: at most one simulated context (a fiber, or a
// host thread that entered) holds the core; it gives it up only when it blocks, and when no
// context is ready the clock jumps to the next event on the timeline. docs/architecture.md ("One
// core and its clock") is the one account of who runs, interrupts, the clock and its two paces.
// This file and scheduler.cpp are the only part of the device that reads host time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace sim::sched {

constexpr uint64_t NEVER = UINT64_MAX;

struct Context;

// Simulated nanoseconds since the device booted.
uint64_t now_ns();
// A clock read costs the reader this much simulated time, so that a context polling the clock
// in a loop sees it move.
constexpr uint64_t CLOCK_READ_NS = 100;
void charge(uint64_t ns);
// A switch point: runs the interrupts that have fallen due and the commands posted by host
// threads. Firmware calls make one; it does nothing inside an interrupt or off the core.
void point();
// When the next interrupt or timed wake-up falls due (NEVER when none is waiting): code that
// runs long between switch points (guest code on the instruction clock) makes one by then.
uint64_t next_due_ns();

// The two words behind now_ns() and next_due_ns(), for the instruction clock's check between
// guest blocks, which runs millions of times a second: a load of each, with no call. Stable for
// the life of the process.
struct ClockWords {
    const std::atomic<uint64_t>* now;
    const std::atomic<uint64_t>* next_due;
};
ClockWords clock_words();

// An interrupt at simulated time `at_ns` (run in the interrupt context). Returns its id.
uint64_t at(uint64_t at_ns, std::function<void()> interrupt);
// Forgets an interrupt that has not run yet.
void cancel(uint64_t id);

// Contexts waiting for something (a queue's room, a thread's flags). All on the core.
class WaitList {
  public:
    // Gives the core up until notified (true) or until the simulated deadline (false).
    // Refused with a halt in interrupt context: on one core it would freeze the device.
    bool wait(uint64_t deadline_ns);
    void notify_all();
    void notify_one();
    bool empty() const { return waiters_.empty(); }

  private:
    friend struct Core;
    friend class Thread;
    std::deque<Context*> waiters_;
};

// Waits on `list` until `ready()` holds or the deadline passes; the last check decides.
template <typename P> bool wait_until(WaitList& list, uint64_t deadline_ns, P ready) {
    while (!ready()) {
        if (!list.wait(deadline_ns)) {
            return ready();
        }
    }
    return true;
}

// Milliseconds from now as a deadline; FURI_WAIT_FOREVER-style "forever" is NEVER.
uint64_t deadline_after_ms(uint32_t ms, bool forever);

// Gives the core up until simulated time `at_ns`.
void sleep_until(uint64_t at_ns);

// A lock that a context may hold across a switch point: a context that finds it taken waits
// on the core instead of holding it. Recursive.
class Mutex {
  public:
    void lock();
    void unlock();

  private:
    Context* owner_ = nullptr;
    uint32_t depth_ = 0;
    WaitList waiting_;
};

// A context of its own, run as a fiber on whichever host thread drives the device. It joins
// the ready queue when started (on the core, so its place in line does not depend on the host)
// and leaves the core when its function returns.
class Thread {
  public:
    void start(const std::string& name, std::function<void()> body);
    // Waits until the function returned: on the core from a context, on the host otherwise.
    void join();
    // Waits on the core up to the deadline; true when the function has returned.
    bool wait_done(uint64_t deadline_ns);
    bool started() const { return started_; }

  private:
    bool started_ = false;
    bool joined_ = false;
    std::atomic<bool> done_{false};
    WaitList finished_;
};

// Makes the calling host thread a context if it is not one (taking its turn for the core, the
// old way: the thread that holds the core hands it over through a flag this thread waits on).
// Every firmware call that can block does this, so a test's own thread joins the core too.
// While an entered host thread waits on the core, it runs the device's fibers itself. It
// leaves the core when it ends, if its device is still its current one then; a thread that
// names its device with a scope (with_device) leaves by leave_core() before the scope ends.
void enter();
// True when the calling code runs in a context (a fiber, or a host thread that entered).
bool is_context();
// The calling host thread leaves the core for good (the interactive front end, which then
// talks to the device by call()); enter() makes it a context again. The device's fibers run
// meanwhile on another entered host thread, or on the device's own one. Nothing in a fiber.
void leave_core();

// Off the core for the guard's life: a host thread about to wait on the host (a test reading a
// pty whose peer the device must serve meanwhile) lets the device run, and takes its turn for
// the core again at the end. Does nothing on a thread that is not a context, nor in a fiber
// (a fiber cannot wait on the host without holding the device's one driving thread).
class OffCore {
  public:
    OffCore();
    ~OffCore();
    OffCore(const OffCore&) = delete;
    OffCore& operator=(const OffCore&) = delete;

  private:
    bool was_context_;
};

// From a host thread that is not a context (the interactive front end, the pty reader): runs
// `command` on the core at the simulated time it is served, as soon as a switch point comes.
void post(std::function<void()> command);
// The same, and waits (on the host) until it has run.
void call(std::function<void()> command);

// The device has ended (sim/device.h): every context waiting in it wakes, and from now on its
// waits and switch points throw DeviceEnded.
void wake_ended();

// Output the device makes for the host and a port holds back, so that it reaches the host in
// one write instead of one a byte (the pty's echo). The core runs every port's flush when it is
// about to wait on the host, when a pace sleep would leave the oldest held byte more than
// HELD_LATE_NS of simulated time late, when the fast clock jumps once that byte has waited as
// long on the host's clock, and when a context leaves the core. A flush runs on the driving
// thread with the core's own lock free, and may run on any thread.
using Flush = void (*)();
constexpr uint64_t HELD_LATE_NS = 1'000'000;
// At most a handful; adding one twice keeps one.
void add_flush(Flush flush);
void remove_flush(Flush flush);
// A port has begun to hold output (any thread; the oldest held byte's times are kept).
void output_held();
// Runs every port's flush now: the run's end, and whoever must see all the device has sent.
void flush_ports();

// The pace: false (the default) runs as fast as the host allows, true holds the simulated
// clock to the wall clock from now on.
void set_realtime(bool realtime);
bool realtime();

// A count that moves whenever the core passes from one context to another or serves an
// interrupt or command: a watchdog that sees it stand still knows the core is held.
uint64_t progress();

// Nanoseconds of host monotonic time; only for the runner's watchdog and front end, which
// live outside the device.
uint64_t wall_ns();

// A debugger holding the core (a context parked at a breakpoint, or the app held until one
// attaches) is not a stuck core: while any hold lasts, the watchdogs' clock stands still.
// Holds nest; each true is matched by a false. A hold first flushes the ports.
void debugger_hold(bool held);
bool debugger_holding();
// wall_ns() less the time a debugger has held the core: the watchdogs' clock.
uint64_t watch_ns();

// Storage each context has its own of, where a thread_local was per context while every
// context was a host thread: the firmware thread running, the interrupt depth, a package's
// engines. A host thread that entered (or never did) keeps one set for its whole life, as a
// thread_local did; a fiber's go with it when its function returns. T is made on first use.
namespace detail {
inline constexpr size_t MAX_LOCALS = 32;
size_t next_local_index();
template <typename T> size_t local_index() {
    static const size_t index = next_local_index();
    return index;
}
void* local_slot(size_t index, void* (*make)(), void (*destroy)(void*));
} // namespace detail

template <typename T> T& context_local() {
    return *static_cast<T*>(detail::local_slot(
        detail::local_index<T>(), [] { return static_cast<void*>(new T); },
        [](void* made) { delete static_cast<T*>(made); }));
}

} // namespace sim::sched
