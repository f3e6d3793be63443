// A device fault ends the device, not the process: a halt is the Device's result, its waits
// unwind every context, and destroying it leaves nothing running; two devices in one process
// run at the same time and share nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/furi.h"
#include "sim/core/device_thread.h"
#include "sim/core/log.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/device.h"

extern "C" void* furi_sim_malloc(size_t size);
extern "C" void furi_sim_free(void* block);
extern "C" int32_t open_a_record_nobody_registers(void*); // app code: app_frames.cpp

namespace {

// What the halted apps leave behind stays reachable from here, so that the host's leak
// checkers report nothing these tests leave on purpose. A plain array: nothing frees it at exit.
// Atomic: the two devices' apps keep theirs at the same time.
std::atomic<void*> kept[16];
std::atomic<size_t> kept_count{0};

template <typename T> T* keep(T* leaked) {
    kept[kept_count++ % 16] = leaked;
    return leaked;
}

// The host threads of a device's firmware threads, each noted as it starts. Other tests'
// devices in the same process start and end threads of their own meanwhile, so the check is of
// these threads, not of the process's count.
std::mutex noted_mutex;
std::vector<pid_t> noted;

void note_thread() {
    std::lock_guard lock(noted_mutex);
    noted.push_back(gettid());
}

std::vector<pid_t> take_noted() {
    std::lock_guard lock(noted_mutex);
    return std::exchange(noted, {});
}

// True once none of the threads is left in the process. A joined thread's task may stay listed
// a moment after the join returns, so a second is allowed; a thread still running stays.
bool all_gone(const std::vector<pid_t>& threads) {
    auto any_left = [&] {
        for (pid_t thread : threads) {
            if (access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 200 && any_left(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !any_left();
}

int32_t wait_for_ever(void* queue) {
    note_thread();
    uint32_t message = 0;
    furi_message_queue_get(static_cast<FuriMessageQueue*>(queue), &message, FURI_WAIT_FOREVER);
    return 0;
}

// Never waits: only its switch points can stop it.
int32_t poll_for_ever(void* queue) {
    note_thread();
    uint32_t message = 0;
    while (furi_message_queue_get(static_cast<FuriMessageQueue*>(queue), &message, 0) !=
           FURI_STATUS_OK) {
    }
    return 0;
}

int32_t wait_a_minute(void*) {
    note_thread();
    furi_thread_flags_wait(1, 0, 60000);
    return 0;
}

// An app that leaves one thread waiting on a queue for ever and one on a long timeout, then
// opens a record nobody registers, which halts the device once the open has waited for it. The
// halt unwinds through the app code's frame, built without exceptions.
int32_t halting_app(void*) {
    note_thread();
    FuriMessageQueue* queue = keep(furi_message_queue_alloc(1, 4));
    furi_thread_start(furi_thread_alloc_ex("waiter", 1024, wait_for_ever, queue));
    furi_thread_start(furi_thread_alloc_ex("sleeper", 1024, wait_a_minute, nullptr));
    return open_a_record_nobody_registers(nullptr);
}

TEST(DeviceEnd, AHaltIsTheDevicesResultAndItsDestructionLeavesNothingRunning) {
    bool later_wait_threw = false;
    bool newcomer_refused = false;
    sim::DeviceResult result = sim::run_device([&] {
        sim::Device* device = &sim::current_device();
        FuriThread* app = sim::thread_spawn("halting", 2048, halting_app, nullptr);
        try {
            sim::thread_wait(app, 10000, nullptr);
        } catch (const sim::DeviceEnded&) {
            EXPECT_TRUE(sim::device_ended());
            try {
                sim::sched::sleep_until(sim::uptime_ns() + 1000);
            } catch (const sim::DeviceEnded&) {
                later_wait_threw = true;
            }
            // A host thread that comes to the ended device is refused at its first firmware call.
            std::thread([&] {
                sim::DeviceScope scope(*device);
                try {
                    sim::sched::enter();
                    ADD_FAILURE() << "a new context entered the ended device";
                } catch (const sim::DeviceEnded&) {
                    newcomer_refused = true;
                }
            }).join();
            throw;
        }
        ADD_FAILURE() << "the wait for the app returned";
    });
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.message, "device halted: furi_record_open: no service named \"nothing\"");
    EXPECT_TRUE(later_wait_threw);
    EXPECT_TRUE(newcomer_refused);
    // The app, the waiter and the sleeper were all joined with the device.
    std::vector<pid_t> threads = take_noted();
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_TRUE(all_gone(threads));
}

TEST(DeviceEnd, AHaltOutsideAnyContextIsTheResultToo) {
    struct Case {
        const char* name;
        void (*run)();
        const char* message;
    };
    const Case cases[] = {
        {"a double free",
         [] {
             void* block = furi_sim_malloc(4);
             furi_sim_free(block);
             furi_sim_free(block);
         },
         "device halted: free: block was not allocated by malloc or was freed twice"},
        {"a crash with a message code", [] { furi_crash(7); },
         "device halted: furi_crash: crash with message code 7 in thread \"host\""},
        {"a crash in a thread",
         [] {
             FuriThread* crasher = furi_thread_alloc_ex(
                 "crasher", 1024, [](void*) -> int32_t { furi_crash(FURI_CRASH_CHECK_FAILED); },
                 nullptr);
             furi_thread_start(crasher);
             furi_thread_join(crasher);
         },
         "device halted: furi_crash: check failed in thread \"crasher\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceResult result = sim::run_device(c.run);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(DeviceEnd, ADeviceDestroyedWhileItsThreadsWaitOrPollStopsThem) {
    sim::DeviceResult result = sim::run_device([] {
        FuriMessageQueue* queue = keep(furi_message_queue_alloc(1, 4));
        furi_thread_start(furi_thread_alloc_ex("waiter", 1024, wait_for_ever, queue));
        furi_thread_start(furi_thread_alloc_ex("sleeper", 1024, wait_a_minute, nullptr));
        sim::sched::sleep_until(sim::uptime_ns() + 1000000);
        furi_thread_start(furi_thread_alloc_ex("poller", 1024, poll_for_ever, queue));
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.message, "");
    std::vector<pid_t> threads = take_noted();
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_TRUE(all_gone(threads));
}

// A helper thread of the device (a watchdog's kind) that naps for an hour between its looks.
struct Napper : sim::DeviceThread {};

TEST(DeviceEnd, ItsEndWakesAHelperThreadFromItsNap) {
    // Read after the device (and the thread) are gone.
    static std::atomic<bool> napping{false};
    static std::atomic<int> naps_slept{0};
    static std::atomic<bool> stopped{false};
    sim::DeviceResult result = sim::run_device([] {
        Napper& napper = sim::device_part<Napper>();
        napper.thread = std::thread([&napper] {
            napping = true;
            while (!napper.nap(std::chrono::hours(1))) {
                ++naps_slept;
            }
            stopped = napper.stopping.load();
        });
        // The device ends while its thread is in its nap (or about to begin it).
        while (!napping) {
            std::this_thread::yield();
        }
    });
    // The device's end has joined the thread: the stop ended the nap, which was not waited out.
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(naps_slept, 0);
}

// One of the two devices: its own app name, log file, record, audit and clock. Its app waits
// step_ms at a time on its own clock; the one that halts does so after its steps once the
// other has begun, and the other keeps going until it has seen that halt, then takes `after`
// more steps and returns.
struct Plan {
    const char* name;
    uint32_t step_ms;
    int steps;
    bool halts;
    std::atomic<bool>* begun;       // set by the other device's app
    std::atomic<bool>* other_begun; // this device's app sets it
    std::atomic<bool>* halted;      // set by the halting app just before it halts
    size_t block_size;              // a block this app keeps, to show in its audit only
    int taken = 0;                  // steps taken
    void* block = nullptr;
    void* service = nullptr; // what "service" opened to
};

int32_t two_devices_app(void* context) {
    auto* plan = static_cast<Plan*>(context);
    plan->service = furi_record_open("service");
    furi_record_close("service");
    plan->block = furi_sim_malloc(plan->block_size);
    FuriMessageQueue* queue = keep(furi_message_queue_alloc(1, 4));
    plan->other_begun->store(true);
    uint32_t message = 0;
    auto step = [&] {
        // A little host time a step, so that the waits for the other device are bounded by the
        // host's pace and not by how fast this device's clock can jump.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        furi_message_queue_get(queue, &message, plan->step_ms);
        ++plan->taken;
        furi_log_print_format(FURI_LOG_LEVEL_INFO, plan->name, "step %d", plan->taken);
    };
    if (plan->halts) {
        while (plan->taken < plan->steps || !plan->begun->load()) {
            step();
        }
        plan->halted->store(true);
        furi_crash(FURI_CRASH_CHECK_FAILED);
    }
    while (!plan->halted->load()) {
        step();
    }
    for (int i = 0; i < plan->steps; ++i) {
        step();
    }
    furi_message_queue_free(queue);
    return 0;
}

// What a device's own view showed at its end.
struct Seen {
    sim::DeviceResult result;
    std::string app;
    std::vector<std::string> log;
    std::vector<std::string> leaks;
    std::vector<std::string> threads;
    uint64_t uptime_ns = 0;
};

void run_one(Plan& plan, const std::string& log_file, Seen& seen) {
    seen.result = sim::run_device([&] {
        sim::set_app_name(plan.name);
        sim::LogSettings settings;
        settings.to_stderr = false;
        settings.file = log_file;
        ASSERT_EQ(sim::log_configure(settings), "");
        sim::log_begin();
        sim::record_register("service", &plan);
        FuriThread* app = sim::thread_spawn(plan.name, 2048, two_devices_app, &plan);
        auto look = [&] {
            seen.app = sim::app_name();
            seen.log = sim::log_history();
            seen.leaks = sim::audit_leaks();
            seen.uptime_ns = sim::uptime_ns();
            for (const sim::ThreadRecord& record : sim::thread_history()) {
                seen.threads.push_back(record.name);
            }
            sim::log_close();
        };
        try {
            int32_t result = -1;
            EXPECT_TRUE(sim::thread_wait(app, UINT32_MAX - 1, &result));
            EXPECT_EQ(result, 0);
            sim::thread_release(app);
        } catch (const sim::DeviceEnded&) {
            look();
            throw;
        }
        look();
    });
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TwoDevices, RunAtTheSameTimeAndShareNothing) {
    char folder[] = "/tmp/two_devices_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::atomic<bool> alpha_begun{false};
    std::atomic<bool> beta_begun{false};
    std::atomic<bool> halted{false};
    Plan alpha{"alpha", 7, 20, true, &beta_begun, &alpha_begun, &halted, 16};
    Plan beta{"beta", 3, 5, false, &alpha_begun, &beta_begun, &halted, 24};
    Seen seen_alpha;
    Seen seen_beta;
    std::string alpha_log = std::string(folder) + "/alpha.log";
    std::string beta_log = std::string(folder) + "/beta.log";
    std::thread one([&] { run_one(alpha, alpha_log, seen_alpha); });
    std::thread two([&] { run_one(beta, beta_log, seen_beta); });
    one.join();
    two.join();

    // The halt ended alpha only; beta ran on to its own end.
    EXPECT_EQ(seen_alpha.result.status, 3);
    EXPECT_EQ(seen_alpha.result.message,
              "device halted: furi_crash: check failed in thread \"alpha\"");
    EXPECT_EQ(seen_beta.result.status, 0);
    EXPECT_EQ(seen_beta.result.message, "");
    EXPECT_GE(beta.taken, beta.steps);

    // Each one's records, app name, thread history and audit are its own.
    EXPECT_EQ(alpha.service, &alpha);
    EXPECT_EQ(beta.service, &beta);
    EXPECT_EQ(seen_alpha.app, "alpha");
    EXPECT_EQ(seen_beta.app, "beta");
    EXPECT_EQ(seen_alpha.threads, std::vector<std::string>{"alpha"});
    EXPECT_EQ(seen_beta.threads, std::vector<std::string>{"beta"});
    EXPECT_EQ(seen_alpha.leaks,
              (std::vector<std::string>{"block: block of 16 bytes not freed",
                                        "message queue: message queue not freed"}));
    EXPECT_EQ(seen_beta.leaks, std::vector<std::string>{"block: block of 24 bytes not freed"});

    // Each clock moved only by its own device's waits.
    EXPECT_EQ(seen_alpha.uptime_ns / 1000000, static_cast<uint64_t>(alpha.taken) * 7);
    EXPECT_EQ(seen_beta.uptime_ns / 1000000, static_cast<uint64_t>(beta.taken) * 3);

    // Each log, kept and written, has its own lines only, every one of them.
    for (auto [plan, seen, file] :
         {std::tuple{&alpha, &seen_alpha, alpha_log}, std::tuple{&beta, &seen_beta, beta_log}}) {
        SCOPED_TRACE(plan->name);
        ASSERT_EQ(seen->log.size(), static_cast<size_t>(plan->taken));
        std::string tag = std::string("[I][") + plan->name + "] ";
        EXPECT_EQ(seen->log.front(), tag + "step 1");
        EXPECT_EQ(seen->log.back(), tag + "step " + std::to_string(plan->taken));
        std::string text = read_text(file);
        size_t lines = 0;
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<size_t>(plan->taken));
        EXPECT_EQ(text.find(plan == &alpha ? "[beta]" : "[alpha]"), std::string::npos);
    }

    free(alpha.block);
    free(beta.block);
    std::remove(alpha_log.c_str());
    std::remove(beta_log.c_str());
    rmdir(folder);
}

} // namespace
