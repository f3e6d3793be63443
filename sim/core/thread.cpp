// Firmware threads and thread flags, each thread a context of the one core, and the crash
// call.
//
// A thread's flags word and state are touched only on the core; a thread waiting for flags
// waits in its own list there.
#include "sim/core/threads.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"

// Creates, runs, joins and frees simulated threads, and lets them signal each other through a word
// of flag bits. A thread is made and registered first, and its callback runs only once it is
// started. It must then be joined before it can be destroyed. The runner's functions and the
// exported furi_ functions share the same make, start, join and destroy steps, but only threads
// allocated through the furi_ side enter the audit ledger. A locked registry decides whether a
// thread id is still valid and keeps the start history.
struct FuriThread {
    std::string name;
    uint32_t stack_size = 0;
    FuriThreadCallback callback = nullptr;
    void* context = nullptr;
    bool audited = false;

    sim::sched::Thread host;
    sim::sched::WaitList flags_changed;
    uint32_t flags = 0;
    bool started = false;
    std::atomic<bool> finished{false}; // also read off the core
    bool joined = false;
    int32_t result = 0;
};

namespace sim {
namespace {

// The firmware thread the calling context runs (each context's own).
struct CurrentThread {
    FuriThread* thread = nullptr;
};
FuriThread*& current_thread() {
    return sched::context_local<CurrentThread>().thread;
}

struct Registry {
    std::mutex mutex;
    std::set<FuriThread*> live;
    std::vector<ThreadRecord> history;

    // The Device's end: the core's stop has run, so every thread's context has left and a
    // thread still here (its app halted before freeing it) only waits for its host join.
    ~Registry() {
        for (FuriThread* thread : live) {
            thread->host.join();
            delete thread;
        }
    }
};

Registry& registry() {
    return device_part<Registry>();
}

FuriThread* make_thread(const char* name, uint32_t stack_size, FuriThreadCallback callback,
                        void* context, bool audited) {
    auto* thread = new FuriThread;
    thread->name = name != nullptr ? name : "";
    thread->stack_size = stack_size;
    thread->callback = callback;
    thread->context = context;
    thread->audited = audited;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.insert(thread);
    }
    // The ledger entry stays until destroy releases it under the same kind and key.
    if (audited) {
        audit_acquire("thread", thread, "thread \"" + thread->name + "\" not freed");
    }
    return thread;
}

void run(FuriThread* thread) {
    current_thread() = thread;
    set_thread_name(thread->name);
    int32_t result = thread->callback(thread->context);
    thread->result = result;
    thread->finished = true;
}

void start(FuriThread* thread) {
    sched::enter();
    if (thread->started) {
        halt("furi_thread_start: thread \"" + thread->name + "\" started twice");
    }
    // Set before the body can run, and never reset, so a thread cannot be started again even after
    // a join.
    thread->started = true;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.history.push_back({thread->name, thread->stack_size});
    }
    // A second entry under the same key but another kind: a thread started and never joined shows
    // up as both not joined and not freed.
    if (thread->audited) {
        audit_acquire("thread join", thread, "thread \"" + thread->name + "\" not joined");
    }
    thread->host.start(thread->name, [thread] { run(thread); });
}

void join(FuriThread* thread) {
    sched::enter();
    // Joining a thread that never started, or joining one again, does nothing, so the ledger entry
    // is released once.
    if (!thread->started || thread->joined) {
        return;
    }
    thread->host.join();
    thread->joined = true;
    if (thread->audited) {
        audit_release("thread join", thread);
    }
}

void destroy(FuriThread* thread) {
    // The test is on joined, not finished: a thread whose callback has returned still halts here
    // until it is joined. One that never started may be freed directly.
    if (thread->started && !thread->joined) {
        halt("furi_thread_free: thread \"" + thread->name + "\" is still running");
    }
    {
        // Taken out of the live set before the delete, so a lookup by id either finds a whole
        // thread or none.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(thread);
    }
    if (thread->audited) {
        audit_release("thread", thread);
    }
    delete thread;
}

// Returns the thread if the id names a live one; the registry lock keeps it alive meanwhile.
template <typename F> uint32_t with_live_thread(FuriThreadId id, F&& f) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto* thread = static_cast<FuriThread*>(id);
    // The id is only compared as a pointer until it is found, so a stale or null one is never
    // dereferenced.
    if (r.live.count(thread) == 0) {
        return FURI_FLAG_ERROR_RESOURCE;
    }
    // f runs with the registry mutex held, and that mutex is not recursive: f must not create,
    // start or destroy a thread or read the history.
    return f(thread);
}

} // namespace

FuriThread* thread_spawn(const std::string& name, uint32_t stack_size, FuriThreadCallback callback,
                         void* context) {
    FuriThread* thread = make_thread(name.c_str(), stack_size, callback, context, false);
    start(thread);
    return thread;
}

bool thread_wait(FuriThread* thread, uint32_t timeout_ms, int32_t* result) {
    bool done;
    if (timeout_ms == 0 || !sched::is_context()) {
        // A look, not a wait: also from a host thread off the core (a watchdog ending the run
        // while a callback holds the core).
        done = thread->finished.load();
    } else {
        done = thread->host.wait_done(sched::deadline_after_ms(timeout_ms, false));
    }
    // On a timeout the caller's result is left untouched.
    if (done && result != nullptr) {
        *result = thread->result;
    }
    return done;
}

void thread_release(FuriThread* thread) {
    // The join has to come first, as destroy halts on a started thread that is not joined.
    join(thread);
    destroy(thread);
}

std::vector<ThreadRecord> thread_history() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.history;
}

void thread_history_clear() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.history.clear();
}

} // namespace sim

extern "C" FuriThread* furi_thread_alloc_ex(const char* name, uint32_t stack_size,
                                            FuriThreadCallback callback, void* context) {
    return sim::make_thread(name, stack_size, callback, context, true);
}

extern "C" void furi_thread_start(FuriThread* thread) {
    sim::start(thread);
}

extern "C" FuriThreadId furi_thread_get_id(FuriThread* thread) {
    return thread;
}

extern "C" bool furi_thread_join(FuriThread* thread) {
    if (thread == sim::current_thread()) {
        sim::halt("furi_thread_join: thread \"" + thread->name + "\" joins itself");
    }
    sim::join(thread);
    return true;
}

extern "C" void furi_thread_free(FuriThread* thread) {
    sim::destroy(thread);
}

extern "C" uint32_t furi_thread_flags_set(FuriThreadId thread_id, uint32_t flags) {
    // Flags and error codes share the returned word, so a flag inside the error bits could not be
    // told from a failure.
    if ((flags & FURI_FLAG_ERROR) != 0) {
        return FURI_FLAG_ERROR_PARAMETER;
    }
    sim::sched::enter();
    sim::sched::point();
    return sim::with_live_thread(thread_id, [&](FuriThread* thread) {
        // Flags accumulate and are not counted: 0x1 set on 0x4 gives 0x5, and setting 0x1 again
        // before a wait changes nothing.
        thread->flags |= flags;
        thread->flags_changed.notify_all();
        return thread->flags;
    });
}

extern "C" uint32_t furi_thread_flags_wait(uint32_t mask, uint32_t options, uint32_t timeout) {
    constexpr uint32_t wait_all = 1u;
    constexpr uint32_t no_clear = 2u;
    FuriThread* thread = sim::current_thread();
    if (sim::in_interrupt()) {
        if (timeout != 0) {
            sim::halt("furi_thread_flags_wait: a timeout in interrupt context");
        }
        return FURI_FLAG_ERROR_RESOURCE;
    }
    if (thread == nullptr) {
        return FURI_FLAG_ERROR_RESOURCE;
    }
    if ((mask & FURI_FLAG_ERROR) != 0 || mask == 0 || (options & ~(wait_all | no_clear)) != 0) {
        return FURI_FLAG_ERROR_PARAMETER;
    }
    sim::sched::point();
    auto satisfied = [&] {
        return (options & wait_all) != 0 ? (thread->flags & mask) == mask
                                         : (thread->flags & mask) != 0;
    };
    uint64_t deadline = sim::sched::deadline_after_ms(timeout, timeout == FURI_WAIT_FOREVER);
    if (!satisfied() && timeout != 0 &&
        !sim::sched::wait_until(thread->flags_changed, deadline, satisfied)) {
        return FURI_FLAG_ERROR_TIMEOUT;
    }
    if (!satisfied()) {
        return FURI_FLAG_ERROR_TIMEOUT;
    }
    uint32_t before = thread->flags;
    if ((options & no_clear) == 0) {
        thread->flags &= ~mask;
    }
    return before;
}

// __furi_crash takes its message code in a scratch register (see platform/furi.h). This entry
// moves it into the first argument register, realigns the stack for a C call and hands over.
// Its call frame information lets the halt's DeviceEnded unwind through it to the caller.
extern "C" [[noreturn]] void furi_sim_crash(uintptr_t message) {
    std::string what = message == FURI_CRASH_CHECK_FAILED
                           ? std::string("check failed")
                           : "crash with message code " + std::to_string(message);
    sim::halt("furi_crash: " + what + " in thread \"" + sim::current_thread_name() + "\"");
}

#if defined(__x86_64__)
__asm__(".text\n"
        ".globl __furi_crash\n"
        ".type __furi_crash, @function\n"
        "__furi_crash:\n"
        "    .cfi_startproc\n"
        "    push %rbp\n"
        "    .cfi_def_cfa_offset 16\n"
        "    .cfi_offset %rbp, -16\n"
        "    mov %rsp, %rbp\n"
        "    .cfi_def_cfa_register %rbp\n"
        "    mov %r11, %rdi\n"
        "    and $-16, %rsp\n"
        "    call furi_sim_crash\n"
        "    ud2\n"
        "    .cfi_endproc\n"
        ".size __furi_crash, .-__furi_crash\n");
#elif defined(__aarch64__)
__asm__(".text\n"
        ".globl __furi_crash\n"
        ".type __furi_crash, %function\n"
        "__furi_crash:\n"
        "    .cfi_startproc\n"
        "    stp x29, x30, [sp, #-16]!\n"
        "    .cfi_def_cfa_offset 16\n"
        "    .cfi_offset x29, -16\n"
        "    .cfi_offset x30, -8\n"
        "    mov x29, sp\n"
        "    mov x0, x16\n"
        "    bl furi_sim_crash\n"
        "    brk #0\n"
        "    .cfi_endproc\n"
        ".size __furi_crash, .-__furi_crash\n");
#endif
