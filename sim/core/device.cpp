// The simulated device's shared state: the one-at-a-time interrupt context, the clock, the
// audit ledger, thread names, service records and the halt.
#include "sim/device.h"

#include "platform/furi.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "sim/core/scheduler.h"
#include "sim/host/ending_signals.h"
#include "sim/host/exit_cleanup.h"

namespace sim {
namespace {

std::mutex irq_mutex;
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
// Read by the runner's watchdog from another thread while a handler may be stuck: since is on
// the host's clock, as the watchdog's is (a stuck handler stops the device's).
std::atomic<const char*> irq_what{nullptr};
std::atomic<uint64_t> irq_since{0};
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
    static Ledger instance;
    return instance;
}

struct Records {
    std::mutex mutex;
    sched::WaitList changed;
    std::map<std::string, void*> services;
};

Records& records() {
    static Records instance;
    return instance;
}

std::mutex app_mutex;
std::string running_app;

} // namespace

IrqContext::IrqContext(const char* what) {
    IrqState& irq = irq_state();
    if (irq.depth == 0) {
        irq_mutex.lock();
        irq.active = true;
        irq_since = sched::wall_ns();
    }
    if (irq.depth < 8) {
        irq.outer_what[irq.depth] = irq_what;
    }
    ++irq.depth;
    irq_what = what;
}

IrqContext::~IrqContext() {
    IrqState& irq = irq_state();
    --irq.depth;
    irq_what = irq.depth < 8 ? irq.outer_what[irq.depth] : irq_what.load();
    if (irq.depth == 0) {
        irq_what = nullptr;
        irq.active = false;
        irq_mutex.unlock();
    }
}

bool in_interrupt() {
    return irq_state().active;
}

std::string interrupt_running(uint64_t* since_ns) {
    const char* what = irq_what;
    if (what == nullptr) {
        return "";
    }
    *since_ns = irq_since;
    return what;
}

const char* interrupt_source() {
    return irq_state().active ? irq_what.load() : nullptr;
}

uint64_t uptime_ns() {
    return sched::now_ns();
}

uint32_t uptime_ms() {
    return static_cast<uint32_t>(uptime_ns() / 1000000u);
}

void audit_acquire(const char* kind, const void* key, std::string what) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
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
    static OutputFailures instance;
    return instance;
}

} // namespace

void output_failed(const std::string& what) {
    OutputFailures& o = output_record();
    std::lock_guard lock(o.mutex);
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
    std::lock_guard lock(app_mutex);
    return running_app;
}

void set_app_name(const std::string& name) {
    std::lock_guard lock(app_mutex);
    running_app = name;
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
    if (!sched::wait_until(r.changed, sched::now_ns() + 2'000'000'000ull, known)) {
        halt(std::string("furi_record_open: no service named \"") + name + "\"");
    }
    std::lock_guard lock(r.mutex);
    return r.services[name];
}

} // namespace

namespace {
std::atomic<HaltHook> halt_hook{nullptr};

constexpr int RUN_END_STEPS = 8;
std::atomic<RunEndStep> run_end_steps[RUN_END_STEPS];

std::atomic<EndHook> end_hook{nullptr};
} // namespace

void set_halt_hook(HaltHook hook) {
    halt_hook.store(hook);
}

void add_run_end_step(RunEndStep step) {
    for (auto& slot : run_end_steps) {
        if (slot.load() == step) {
            return;
        }
    }
    for (auto& slot : run_end_steps) {
        RunEndStep empty = nullptr;
        if (slot.compare_exchange_strong(empty, step)) {
            return;
        }
    }
}

void remove_run_end_step(RunEndStep step) {
    for (auto& slot : run_end_steps) {
        RunEndStep expected = step;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void set_end_hook(EndHook hook) {
    end_hook.store(hook);
}

[[noreturn]] void halt(const std::string& report) {
    end_run(3, "device halted: " + report);
}

[[noreturn]] void end_run(int status, const std::string& message) {
    // Only the first ending reports; another thread ending meanwhile waits for the exit.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
    }
    run_is_ending();
    // A file nobody reads (or a debugger that stopped reading) must not keep a run that already
    // ended alive.
    exit_unless_done_within(status, RUN_END_GRACE_MS,
                            message + "; the run's outputs were not finished within " +
                                std::to_string(RUN_END_GRACE_MS) + " ms of its end");
    // What the ports hold goes out first: the hooks and steps below read the card, and the
    // peer must see everything the device sent.
    sched::flush_ports();
    if (EndHook hook = end_hook.load(); hook != nullptr) {
        hook(status);
    }
    if (HaltHook hook = halt_hook.load(); hook != nullptr) {
        hook(status, message);
    }
    for (auto& slot : run_end_steps) {
        if (RunEndStep step = slot.exchange(nullptr); step != nullptr) {
            step();
        }
    }
    std::fflush(stdout);
    // An output that failed as it was finished is named too; the run keeps its own status.
    for (const std::string& failure : output_failures()) {
        if (message.find(failure) == std::string::npos) {
            std::fprintf(stderr, "flipsim: %s\n", failure.c_str());
        }
    }
    std::fprintf(stderr, "flipsim: %s\n", message.c_str());
    std::fflush(stderr);
    exit_once(status);
}

} // namespace sim

extern "C" void* furi_record_open(const char* name) {
    void* service = sim::record_lookup(name);
    // One ledger entry per name, counted: opened twice needs closing twice.
    sim::audit_acquire("record", service, std::string("\"") + name + "\" opened and not closed");
    return service;
}

extern "C" void furi_record_close(const char* name) {
    void* service = sim::record_lookup(name);
    if (!sim::audit_release("record", service)) {
        sim::halt(std::string("furi_record_close: \"") + name + "\" is not open");
    }
}
