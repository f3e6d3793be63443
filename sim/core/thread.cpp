// Firmware threads and thread flags on host threads, and the crash call.
//
// Each simulated thread has its own flags word guarded by its own mutex; setting flags from
// the simulated interrupt context is just another host thread taking that mutex, which the
// device's single core would serialise the same way.
#include "sim/core/threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "sim/device.h"

struct FuriThread {
    std::string name;
    uint32_t stack_size = 0;
    FuriThreadCallback callback = nullptr;
    void* context = nullptr;
    bool audited = false;

    std::thread host;
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t flags = 0;
    bool started = false;
    bool finished = false;
    bool joined = false;
    int32_t result = 0;
};

namespace sim {
namespace {

thread_local FuriThread* current_thread = nullptr;

struct Registry {
    std::mutex mutex;
    std::set<FuriThread*> live;
    std::vector<ThreadRecord> history;
};

Registry& registry() {
    static Registry instance;
    return instance;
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
    if (audited) {
        audit_acquire("thread", thread, "thread \"" + thread->name + "\" not freed");
    }
    return thread;
}

void run(FuriThread* thread) {
    current_thread = thread;
    set_thread_name(thread->name);
    int32_t result = thread->callback(thread->context);
    std::lock_guard lock(thread->mutex);
    thread->result = result;
    thread->finished = true;
    thread->changed.notify_all();
}

void start(FuriThread* thread) {
    {
        std::lock_guard lock(thread->mutex);
        if (thread->started) {
            halt("furi_thread_start: thread \"" + thread->name + "\" started twice");
        }
        thread->started = true;
    }
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.history.push_back({thread->name, thread->stack_size});
    }
    if (thread->audited) {
        audit_acquire("thread join", thread, "thread \"" + thread->name + "\" not joined");
    }
    thread->host = std::thread(run, thread);
}

void join(FuriThread* thread) {
    {
        std::unique_lock lock(thread->mutex);
        if (!thread->started || thread->joined) {
            return;
        }
        thread->changed.wait(lock, [&] { return thread->finished; });
        thread->joined = true;
    }
    thread->host.join();
    if (thread->audited) {
        audit_release("thread join", thread);
    }
}

void destroy(FuriThread* thread) {
    {
        std::lock_guard lock(thread->mutex);
        if (thread->started && !thread->joined) {
            halt("furi_thread_free: thread \"" + thread->name + "\" is still running");
        }
    }
    {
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
    if (r.live.count(thread) == 0) {
        return FURI_FLAG_ERROR_RESOURCE;
    }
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
    std::unique_lock lock(thread->mutex);
    bool done = thread->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                         [&] { return thread->finished; });
    if (done && result != nullptr) {
        *result = thread->result;
    }
    return done;
}

void thread_release(FuriThread* thread) {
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
    if (thread == sim::current_thread) {
        sim::halt("furi_thread_join: thread \"" + thread->name + "\" joins itself");
    }
    sim::join(thread);
    return true;
}

extern "C" void furi_thread_free(FuriThread* thread) {
    sim::destroy(thread);
}

extern "C" uint32_t furi_thread_flags_set(FuriThreadId thread_id, uint32_t flags) {
    if ((flags & FURI_FLAG_ERROR) != 0) {
        return FURI_FLAG_ERROR_PARAMETER;
    }
    return sim::with_live_thread(thread_id, [&](FuriThread* thread) {
        std::lock_guard lock(thread->mutex);
        thread->flags |= flags;
        thread->changed.notify_all();
        return thread->flags;
    });
}

extern "C" uint32_t furi_thread_flags_wait(uint32_t mask, uint32_t options, uint32_t timeout) {
    constexpr uint32_t wait_all = 1u;
    constexpr uint32_t no_clear = 2u;
    FuriThread* thread = sim::current_thread;
    if (thread == nullptr || sim::in_interrupt()) {
        return FURI_FLAG_ERROR_RESOURCE;
    }
    if ((mask & FURI_FLAG_ERROR) != 0 || mask == 0 || (options & ~(wait_all | no_clear)) != 0) {
        return FURI_FLAG_ERROR_PARAMETER;
    }
    std::unique_lock lock(thread->mutex);
    auto satisfied = [&] {
        return (options & wait_all) != 0 ? (thread->flags & mask) == mask
                                         : (thread->flags & mask) != 0;
    };
    if (timeout == FURI_WAIT_FOREVER) {
        thread->changed.wait(lock, satisfied);
    } else if (!thread->changed.wait_for(lock, std::chrono::milliseconds(timeout), satisfied)) {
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
        "    mov %r11, %rdi\n"
        "    and $-16, %rsp\n"
        "    call furi_sim_crash\n"
        "    ud2\n"
        ".size __furi_crash, .-__furi_crash\n");
#elif defined(__aarch64__)
__asm__(".text\n"
        ".globl __furi_crash\n"
        ".type __furi_crash, %function\n"
        "__furi_crash:\n"
        "    mov x0, x16\n"
        "    bl furi_sim_crash\n"
        "    brk #0\n"
        ".size __furi_crash, .-__furi_crash\n");
#endif
