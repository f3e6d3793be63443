// The core's contexts as fibers: they run on the host thread that waits on the core, each keeps
// its own context-locals, the device runs on while an entered host thread is off the core, and
// host threads that entered pass the core between them and the fibers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"

namespace {

void pass_ms(uint32_t ms) {
    sim::sched::sleep_until(sim::sched::now_ns() + ms * 1000000ull);
}

struct Counter {
    int value = 0;
};

// Waits on the host (off the core) until `done`, for at most ten seconds of host time.
bool host_wait(const std::atomic<bool>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return done.load();
}

TEST(Fibers, ContextsRunOnTheWaitingHostThreadEachWithItsOwnLocals) {
    sim::sched::enter();
    sim::sched::context_local<Counter>().value = 100;
    const std::thread::id host = std::this_thread::get_id();
    std::thread::id ran_on[3];
    int counted[3] = {};
    sim::sched::Thread threads[3];
    for (int i = 0; i < 3; ++i) {
        threads[i].start("counter", [&, i] {
            ran_on[i] = std::this_thread::get_id();
            // Interleaved by the sleeps: each adds to its own count only.
            for (int round = 0; round <= i; ++round) {
                ++sim::sched::context_local<Counter>().value;
                pass_ms(1);
            }
            counted[i] = sim::sched::context_local<Counter>().value;
        });
    }
    for (sim::sched::Thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ran_on[i], host) << i;
        EXPECT_EQ(counted[i], i + 1) << i;
    }
    EXPECT_EQ(sim::sched::context_local<Counter>().value, 100);
}

TEST(Fibers, TheDeviceRunsOnItsOwnThreadWhileTheEnteredOneIsOffTheCore) {
    sim::sched::enter();
    sim::sched::context_local<Counter>().value = 7;
    std::atomic<bool> done{false};
    std::thread::id ran_on;
    uint64_t start = sim::sched::now_ns();
    sim::sched::Thread worker;
    worker.start("worker", [&] {
        for (int i = 0; i < 50; ++i) {
            pass_ms(1);
        }
        ran_on = std::this_thread::get_id();
        done = true;
    });
    {
        sim::sched::OffCore off;
        EXPECT_FALSE(sim::sched::is_context());
        EXPECT_TRUE(host_wait(done));
    }
    EXPECT_TRUE(sim::sched::is_context());
    worker.join();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(sim::sched::now_ns() - start, 50'000'000u);
    // The host thread's locals are its own for its life, on the core or off it.
    EXPECT_EQ(sim::sched::context_local<Counter>().value, 7);
}

// Two entered host threads and a fiber pass a turn around a ring of waits: every pass hands
// the core over, between the host threads by their baton, to and from the fiber by a switch
// on whichever host thread drives.
TEST(Fibers, TwoEnteredHostThreadsAndAFiberPassTheCoreInTurn) {
    sim::sched::enter();
    constexpr int ROUNDS = 2000;
    sim::sched::WaitList lists[3];
    int turn = 0; // whose turn: 0 the test's thread, 1 the second host thread, 2 the fiber
    std::vector<int> seen;
    auto play = [&](int me) {
        for (int round = 0; round < ROUNDS; ++round) {
            sim::sched::wait_until(lists[me], sim::sched::NEVER, [&] { return turn == me; });
            seen.push_back(me);
            turn = (me + 1) % 3;
            lists[turn].notify_one();
        }
    };
    uint64_t start = sim::sched::now_ns();
    sim::sched::Thread fiber;
    fiber.start("fiber", [&] { play(2); });
    std::thread second(sim::with_device([&] {
        sim::sched::enter();
        play(1);
        sim::sched::leave_core(); // before its device scope ends with the function
    }));
    play(0);
    fiber.join();
    second.join();
    ASSERT_EQ(seen.size(), 3u * ROUNDS);
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], static_cast<int>(i % 3)) << i;
    }
    EXPECT_EQ(sim::sched::now_ns(), start); // no wait had a deadline
}

// A host thread outside the device reaches it through the inbox: its command waits for the
// next switch point and runs there on the core, at the simulated time it is served.
TEST(Fibers, AHostThreadsCommandRunsOnTheCoreAtTheNextSwitchPoint) {
    sim::sched::enter();
    const uint64_t posted_at = sim::sched::now_ns();
    uint64_t served_at = sim::sched::NEVER;
    bool as_context = false;
    std::atomic<bool> sent{false};
    std::thread host(sim::with_device([&] {
        sim::sched::post([&] {
            served_at = sim::sched::now_ns();
            as_context = sim::sched::is_context();
        });
        sent = true;
    }));
    while (!sent.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(served_at, sim::sched::NEVER); // this thread holds the core
    pass_ms(3);
    EXPECT_EQ(served_at, posted_at);
    EXPECT_TRUE(as_context);
    host.join();
}

// A part of the device holding a fiber that waits for ever; as the part goes it posts a
// command from off the core, as a service's destructor wakes its own wait list, and notes
// whether the command had run by the time the post returned.
struct PostsAsItGoes {
    sim::sched::Thread waiter;
    bool* served_by_return = nullptr;
    ~PostsAsItGoes() {
        auto served = std::make_shared<std::atomic<bool>>(false);
        sim::sched::post([served] { served->store(true); });
        *served_by_return = served->load();
        waiter.join();
    }
};

// While the device's parts go, the engine still holds the core (it drove the fibers'
// unwinding); a command posted then is served before the post returns, so that the part that
// posted it is still there when it runs.
TEST(Fibers, ACommandPostedAsTheDevicesPartsGoIsServedBeforeThePostReturns) {
    bool served_by_return = false;
    // A thread of its own: the device it enters leaves this one's core and contexts alone.
    std::thread([&] {
        sim::Device device;
        sim::DeviceScope scope(device);
        sim::sched::enter(); // the core first, so that the part goes before it
        PostsAsItGoes& part = device.part<PostsAsItGoes>();
        part.served_by_return = &served_by_return;
        part.waiter.start("waiter", [] {
            sim::sched::WaitList never;
            never.wait(sim::sched::NEVER);
        });
        pass_ms(1);
    }).join();
    EXPECT_TRUE(served_by_return);
}

// Under the realtime pace, a device held off its clock for longer than a slice of the pace's
// wait (a debugger's stop, a long host call) catches up with the wall clock and runs on: the
// wait that comes due after the hold ends at its wall time, and the driver does not spin on
// the slice it is already past.
TEST(Fibers, TheRealtimePaceCatchesUpAfterTheCoreWasHeldPastASlice) {
    // A device and a host thread of its own: this thread may already be a context of another.
    sim::Device device;
    std::thread([&] {
        sim::DeviceScope scope(device);
        sim::sched::enter();
        sim::sched::set_realtime(true);
        const auto start = std::chrono::steady_clock::now();
        // The core is held, the clock stands still: the device falls 1.1 s behind the wall.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_EQ(sim::sched::now_ns(), 0u);
        sim::sched::sleep_until(1'200'000'000ull);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(sim::sched::now_ns(), 1'200'000'000ull);
        EXPECT_GE(waited, std::chrono::milliseconds(1200));
        EXPECT_LT(waited, std::chrono::seconds(5));
        sim::sched::leave_core();
    }).join();
}

} // namespace
