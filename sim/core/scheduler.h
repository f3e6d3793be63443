// The simulated device's one core and its clock: at most one simulated context (a host thread)
// holds the core; it gives it up only when it blocks, and when no context is ready the clock
// jumps to the next event on the timeline. docs/architecture.md ("One core and its clock") is
// the one account of who runs, interrupts, the clock and its two paces. This file and
// scheduler.cpp are the only part of the device that reads host time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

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

// A host thread that runs as a simulated context. It joins the ready queue when started (on
// the core, so its place in line does not depend on the host) and leaves the core when its
// function returns.
class Thread {
  public:
    void start(const std::string& name, std::function<void()> body);
    // Waits on the core until the function returned, then joins the host thread (off the core,
    // just the host join: the thread ends on its own).
    void join();
    // Waits on the core up to the deadline; true when the function has returned.
    bool wait_done(uint64_t deadline_ns);
    bool started() const { return host_.joinable(); }

  private:
    std::thread host_;
    bool done_ = false;
    WaitList finished_;
};

// Makes the calling host thread a context if it is not one (taking its turn for the core).
// Every firmware call that can block does this, so a test's own thread joins the core too.
void enter();
// True when the calling host thread is a context.
bool is_context();
// The calling context leaves the core for good (the interactive front end, which then talks
// to the device by call()); enter() makes it a context again.
void leave_core();

// Off the core for the guard's life: a context about to wait on the host (a test reading a
// pty whose peer the device must serve meanwhile) lets the device run, and takes its turn for
// the core again at the end. Does nothing on a thread that is not a context.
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

} // namespace sim::sched
