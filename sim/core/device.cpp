// The simulated device's shared state: the one-at-a-time interrupt context, the clock, the
// audit ledger, thread names, service records and the halt.
#include "sim/device.h"

#include "platform/furi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/host/ending_signals.h"
#include "sim/host/exit_cleanup.h"

namespace sim {
namespace {

// The device's one interrupt context. what and since are read by the runner's watchdog from
// another thread while a handler may be stuck: since is on the host's clock, as the watchdog's
// is (a stuck handler stops the device's).
struct Interrupts {
    std::mutex mutex;
    std::atomic<const char*> what{nullptr};
    std::atomic<uint64_t> since{0};
};

Interrupts& interrupts() {
    return device_part<Interrupts>();
}

// Each context's own: an interrupt runs on the stack of the context that serves it. An
// interrupt's code may enter the context again (a pin edge inside the timeline's own
// interrupt): only the outermost takes the lock; the innermost names what runs.
struct IrqState {
    bool active = false;
    int depth = 0;
    const char* outer_what[8] = {};
};
IrqState& irq_state() {
    return sched::context_local<IrqState>();
}
struct ThreadName {
    std::string value = "host";
};
std::string& thread_name() {
    return sched::context_local<ThreadName>().value;
}

struct LedgerEntry {
    std::string what;
    uint64_t order;
    uint32_t count;
};

struct Ledger {
    std::mutex mutex;
    std::map<std::pair<std::string, const void*>, LedgerEntry> entries;
    uint64_t next_order = 0;
};

Ledger& ledger() {
    return device_part<Ledger>();
}

struct Records {
    std::mutex mutex;
    sched::WaitList changed;
    std::map<std::string, void*> services;
};

Records& records() {
    return device_part<Records>();
}

struct RunningApp {
    std::mutex mutex;
    std::string name;
};

} // namespace

IrqContext::IrqContext(const char* what) {
    Interrupts& shared = interrupts();
    IrqState& irq = irq_state();
    if (irq.depth == 0) {
        shared.mutex.lock();
        irq.active = true;
        shared.since = sched::wall_ns();
    }
    if (irq.depth < 8) {
        irq.outer_what[irq.depth] = shared.what;
    }
    ++irq.depth;
    shared.what = what;
}

IrqContext::~IrqContext() {
    Interrupts& shared = interrupts();
    IrqState& irq = irq_state();
    --irq.depth;
    shared.what = irq.depth < 8 ? irq.outer_what[irq.depth] : shared.what.load();
    if (irq.depth == 0) {
        shared.what = nullptr;
        irq.active = false;
        shared.mutex.unlock();
    }
}

bool in_interrupt() {
    return irq_state().active;
}

std::string interrupt_running(uint64_t* since_ns) {
    Interrupts& irq = interrupts();
    const char* what = irq.what;
    if (what == nullptr) {
        return "";
    }
    *since_ns = irq.since;
    return what;
}

const char* interrupt_source() {
    return irq_state().active ? interrupts().what.load() : nullptr;
}

uint64_t uptime_ns() {
    return sched::now_ns();
}

uint32_t uptime_ms() {
    // Whole milliseconds, rounded down: 1,999,999 ns gives 1. The cast wraps to 0 after 2^32 ms,
    // about 49.7 days of simulated time.
    return static_cast<uint32_t>(uptime_ns() / 1000000u);
}

void audit_acquire(const char* kind, const void* key, std::string what) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    // The count starts at 0 and is raised below for new and known keys alike. A key already held
    // keeps its first text and its first place in the order.
    auto [it, inserted] =
        l.entries.try_emplace({kind, key}, LedgerEntry{std::move(what), l.next_order, 0});
    if (inserted) {
        ++l.next_order;
    }
    ++it->second.count;
}

bool audit_release(const char* kind, const void* key) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    auto it = l.entries.find({kind, key});
    if (it == l.entries.end()) {
        return false;
    }
    // Releases must match acquisitions: a record opened twice goes from 2 to 1 here and stays
    // listed, and the second release erases it. A third finds no entry and returns false.
    if (--it->second.count == 0) {
        l.entries.erase(it);
    }
    return true;
}

bool audit_holds(const char* kind, const void* key) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    return l.entries.count({kind, key}) != 0;
}

std::vector<std::string> audit_leaks() {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (const auto& [key, entry] : l.entries) {
        std::string line = key.first + ": " + entry.what;
        if (entry.count > 1) {
            line += " (" + std::to_string(entry.count) + " times)";
        }
        rows.emplace_back(entry.order, std::move(line));
    }
    // The map sorts by kind and address, and addresses can change from run to run. Sorting by
    // order lists the leaks as they were first acquired.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& row : rows) {
        out.push_back(std::move(row.second));
    }
    return out;
}

void audit_clear() {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    l.entries.clear();
}

namespace {

struct OutputFailures {
    std::mutex mutex;
    std::vector<std::string> failures;
};

OutputFailures& output_record() {
    return device_part<OutputFailures>();
}

} // namespace

void output_failed(const std::string& what) {
    OutputFailures& o = output_record();
    std::lock_guard lock(o.mutex);
    // A failure that repeats, such as a log file that fails on line after line, is kept once.
    if (std::find(o.failures.begin(), o.failures.end(), what) == o.failures.end()) {
        o.failures.push_back(what);
    }
}

std::vector<std::string> output_failures() {
    OutputFailures& o = output_record();
    std::lock_guard lock(o.mutex);
    return o.failures;
}

std::string app_name() {
    RunningApp& app = device_part<RunningApp>();
    std::lock_guard lock(app.mutex);
    return app.name;
}

void set_app_name(const std::string& name) {
    RunningApp& app = device_part<RunningApp>();
    std::lock_guard lock(app.mutex);
    app.name = name;
}

std::string current_thread_name() {
    return irq_state().active ? std::string("irq") : thread_name();
}

void set_thread_name(const std::string& name) {
    thread_name() = name;
}

void record_register(const char* name, void* service) {
    Records& r = records();
    {
        std::lock_guard lock(r.mutex);
        r.services[name] = service;
    }
    // Notified after the record mutex is released, since notify_all takes the scheduler's mutex
    // and the woken thread's check takes the record mutex again.
    r.changed.notify_all();
}

void record_unregister(const char* name) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    r.services.erase(name);
}

namespace {

// furi_record_open's lookup: waits a little for a service that is still starting, then halts,
// since the device would otherwise wait for ever.
void* record_lookup(const char* name) {
    Records& r = records();
    auto known = [&] {
        std::lock_guard lock(r.mutex);
        return r.services.count(name) != 0;
    };
    // The limit is 2 seconds on the simulated clock. The check locks the table only for each look,
    // so record_register can add the service during the wait.
    if (!sched::wait_until(r.changed, sched::now_ns() + 2'000'000'000ull, known)) {
        halt(std::string("furi_record_open: no service named \"") + name + "\"");
    }
    std::lock_guard lock(r.mutex);
    return r.services[name];
}

} // namespace

namespace {

// The ending's hooks and steps, as the runner and the outputs registered them.
struct Ending {
    static constexpr int RUN_END_STEPS = 8;
    std::atomic<HaltHook> halt_hook{nullptr};
    std::atomic<RunEndStep> run_end_steps[RUN_END_STEPS]{};
    std::atomic<EndHook> end_hook{nullptr};
    std::atomic<EndedHook> ended_hook{nullptr};
};

Ending& ending() {
    return device_part<Ending>();
}

} // namespace

void set_halt_hook(HaltHook hook) {
    ending().halt_hook.store(hook);
}

void add_run_end_step(RunEndStep step) {
    Ending& e = ending();
    for (auto& slot : e.run_end_steps) {
        if (slot.load() == step) {
            return;
        }
    }
    for (auto& slot : e.run_end_steps) {
        RunEndStep empty = nullptr;
        if (slot.compare_exchange_strong(empty, step)) {
            return;
        }
    }
}

void remove_run_end_step(RunEndStep step) {
    for (auto& slot : ending().run_end_steps) {
        RunEndStep expected = step;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void set_end_hook(EndHook hook) {
    ending().end_hook.store(hook);
}

void set_ended_hook(EndedHook hook) {
    ending().ended_hook.store(hook);
}

bool device_ended() {
    return current_device().ended();
}

DeviceResult device_result() {
    return current_device().result();
}

namespace {
// RUN_END_GRACE_MS, or a shorter grace that FLIPSIM_RUN_END_GRACE_MS names: the tests of an
// output that holds the ending wait for the grace to run out, and its length proves nothing.
uint32_t run_end_grace_ms() {
    const char* given = std::getenv("FLIPSIM_RUN_END_GRACE_MS");
    if (given == nullptr) {
        return RUN_END_GRACE_MS;
    }
    char* end = nullptr;
    unsigned long ms = std::strtoul(given, &end, 10);
    bool usable = end != given && *end == '\0' && ms > 0 && ms < RUN_END_GRACE_MS;
    return usable ? static_cast<uint32_t>(ms) : RUN_END_GRACE_MS;
}
} // namespace

[[noreturn]] void halt(const std::string& report) {
    end_run(3, "device halted: " + report);
}

[[noreturn]] void end_run(int status, const std::string& message) {
    Device& device = current_device();
    // Only the first ending reports; another thread ending meanwhile waits for it, then
    // unwinds like every other context of the device.
    if (!device.begin_ending(status, message)) {
        device.wait_ended();
        throw DeviceEnded{};
    }
    run_is_ending();
    Ending& e = ending();
    {
        // A file nobody reads (or a debugger that stopped reading) must not keep a run that
        // already ended alive.
        const uint32_t grace_ms = run_end_grace_ms();
        EndingGuard guard(status, grace_ms,
                          message + "; the run's outputs were not finished within " +
                              std::to_string(grace_ms) + " ms of its end");
        // What the ports hold goes out first: the hooks and steps below read the card, and the
        // peer must see everything the device sent.
        sched::flush_ports();
        if (EndHook hook = e.end_hook.load(); hook != nullptr) {
            hook(status);
        }
        if (HaltHook hook = e.halt_hook.load(); hook != nullptr) {
            hook(status, message);
        }
        for (auto& slot : e.run_end_steps) {
            if (RunEndStep step = slot.exchange(nullptr); step != nullptr) {
                step();
            }
        }
        // A device whose end is its process's ends here, before anything unwinds: a context
        // that never returns would otherwise keep the process from ever ending.
        if (EndedHook hook = e.ended_hook.load(); hook != nullptr) {
            hook(device.result());
        }
    }
    device.finish_ending();
    sched::wake_ended();
    throw DeviceEnded{};
}

[[noreturn]] void exit_process_with(const DeviceResult& result) {
    std::fflush(stdout);
    // An output that failed as it was finished is named too; the run keeps its own status.
    for (const std::string& failure : output_failures()) {
        if (result.message.find(failure) == std::string::npos) {
            std::fprintf(stderr, "flipsim: %s\n", failure.c_str());
        }
    }
    std::fprintf(stderr, "flipsim: %s\n", result.message.c_str());
    std::fflush(stderr);
    exit_once(result.status);
}

} // namespace sim

extern "C" void* furi_record_open(const char* name) {
    void* service = sim::record_lookup(name);
    // One ledger entry per name, counted: opened twice needs closing twice.
    sim::audit_acquire("record", service, std::string("\"") + name + "\" opened and not closed");
    return service;
}

extern "C" void furi_record_close(const char* name) {
    // The ledger is keyed by the service's pointer, so closing needs the lookup too. A name that
    // is not registered therefore halts there, before the ledger is asked.
    void* service = sim::record_lookup(name);
    if (!sim::audit_release("record", service)) {
        sim::halt(std::string("furi_record_close: \"") + name + "\" is not open");
    }
}
