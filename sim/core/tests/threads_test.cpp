// Thread flags, message queues and stream buffers: the semantics the apps' workers and event
// loops depend on, one context at a time on the simulated clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/furi.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/device.h"

namespace {

// Gives the core up for ms of simulated time.
void pass_ms(uint32_t ms) {
    // Converts milliseconds to the nanoseconds of the simulated clock. The ull factor makes the
    // product 64-bit, so it cannot overflow the 32-bit ms.
    sim::sched::sleep_until(sim::uptime_ns() + ms * 1000000ull);
}

TEST(ThreadFlags, WaitReturnsFlagsAsTheyWereAndClearsOnlyTheMask) {
    struct Case {
        const char* name;
        uint32_t preset;
        uint32_t mask;
        uint32_t returned;
        uint32_t left;
    };
    // Third row traced: with flags 0x9 and mask 0x1 the wait returns the whole word 0x9, then
    // clears only 0x1, so 0x8 is left for the second wait to find.
    const Case cases[] = {
        {"one bit of the mask", 0x4, 0x6, 0x4, 0x0},
        {"both bits of the mask", 0x6, 0x6, 0x6, 0x0},
        {"bits outside the mask stay", 0x9, 0x1, 0x9, 0x8},
        {"bit outside only: times out", 0x8, 0x6, FURI_FLAG_ERROR_TIMEOUT, 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<uint32_t> returned{0};
        std::atomic<uint32_t> left{0};
        // The callback is a plain function pointer and its lambda can capture nothing, so
        // everything it needs travels through the context pointer.
        struct Shared {
            const Case* c;
            std::atomic<uint32_t>* returned;
            std::atomic<uint32_t>* left;
            std::atomic<bool> ready{false};
        } shared{&c, &returned, &left};
        FuriThread* waiter = furi_thread_alloc_ex(
            "waiter", 1024,
            [](void* context) -> int32_t {
                auto* s = static_cast<Shared*>(context);
                while (!s->ready.load()) {
                    std::this_thread::yield();
                }
                s->returned->store(furi_thread_flags_wait(s->c->mask, 0, 0));
                // A second poll with a wide mask reads out whatever the first wait left. The mask
                // must stay clear of FURI_FLAG_ERROR, or the call would be refused with a
                // parameter error.
                s->left->store(furi_thread_flags_wait(0x7FFFFFFF, 0, 0));
                return 0;
            },
            &shared);
        furi_thread_start(waiter);
        furi_thread_flags_set(furi_thread_get_id(waiter), c.preset);
        shared.ready = true;
        furi_thread_join(waiter);
        furi_thread_free(waiter);
        EXPECT_EQ(returned.load(), c.returned);
        // With no flags left, the second poll has nothing to match and reports a timeout, never a
        // plain 0.
        uint32_t expected_left = c.left == 0 ? FURI_FLAG_ERROR_TIMEOUT : c.left;
        EXPECT_EQ(left.load(), expected_left);
    }
}

TEST(ThreadFlags, WaitForeverWakesOnSetFromAnotherThread) {
    struct Shared {
        std::atomic<uint32_t> result{0};
    } shared;
    FuriThread* waiter = furi_thread_alloc_ex(
        "waiter", 1024,
        [](void* context) -> int32_t {
            static_cast<Shared*>(context)->result =
                furi_thread_flags_wait(0x6, 0, FURI_WAIT_FOREVER);
            return 0;
        },
        &shared);
    furi_thread_start(waiter);
    // Sleeping gives up the core, so the waiter gets to run and block in its wait before the
    // result is looked at.
    pass_ms(30);
    EXPECT_EQ(shared.result.load(), 0u) << "woke before any flag was set";
    // The set still wakes the waiter to test its mask again: 0x1 & 0x6 is 0, so it goes back to
    // waiting, but the bit stays in its flags word.
    furi_thread_flags_set(furi_thread_get_id(waiter), 0x1); // outside the mask: keeps waiting
    pass_ms(30);
    EXPECT_EQ(shared.result.load(), 0u);
    furi_thread_flags_set(furi_thread_get_id(waiter), 0x2);
    furi_thread_join(waiter);
    furi_thread_free(waiter);
    // 0x3 and not 0x2: the wait returns the full word as it was before clearing, including the 0x1
    // set earlier outside the mask.
    EXPECT_EQ(shared.result.load(), 0x3u);
}

TEST(ThreadFlags, TimeoutsAndErrors) {
    struct Shared {
        uint32_t immediate = 0;
        uint32_t timed = 0;
        uint64_t timed_ns = 0;
        uint32_t bad_mask = 0;
    } s;
    FuriThread* t = furi_thread_alloc_ex(
        "timeouts", 1024,
        [](void* context) -> int32_t {
            auto* r = static_cast<Shared*>(context);
            // A timeout of 0 only looks at the flags and returns at once, yet it reports the same
            // timeout code as a wait that ran out.
            r->immediate = furi_thread_flags_wait(0x1, 0, 0);
            uint64_t start = sim::uptime_ns();
            r->timed = furi_thread_flags_wait(0x1, 0, 50);
            r->timed_ns = sim::uptime_ns() - start;
            // The mask is checked before any waiting, so error bits in it are refused whatever the
            // timeout.
            r->bad_mask = furi_thread_flags_wait(FURI_FLAG_ERROR, 0, 0);
            return 0;
        },
        &s);
    furi_thread_start(t);
    furi_thread_join(t);
    EXPECT_EQ(s.immediate, FURI_FLAG_ERROR_TIMEOUT);
    EXPECT_EQ(s.timed, FURI_FLAG_ERROR_TIMEOUT);
    EXPECT_EQ(s.timed_ns, 50000000u) << "the timeout is exact on the simulated clock";
    EXPECT_NE(s.bad_mask & FURI_FLAG_ERROR, 0u);
    // The thread has finished but is not freed, so its id is still live; the refusal comes from
    // the flags argument, which is checked before the id is looked up.
    EXPECT_NE(furi_thread_flags_set(furi_thread_get_id(t), FURI_FLAG_ERROR) & FURI_FLAG_ERROR, 0u);
    furi_thread_free(t);
    // A freed thread's id is no longer valid.
    EXPECT_EQ(furi_thread_flags_set(furi_thread_get_id(t), 0x1), FURI_FLAG_ERROR_RESOURCE);
    // Waiting from a thread the firmware did not start is an error, not a hang.
    EXPECT_NE(furi_thread_flags_wait(0x1, 0, FURI_WAIT_FOREVER) & FURI_FLAG_ERROR, 0u);
}

TEST(ThreadLifecycle, JoinReturnsAfterTheFunctionAndRecordsNameAndStack) {
    // Static, because the callback captures nothing and is given a null context.
    static std::atomic<bool> done{false};
    FuriThread* t = furi_thread_alloc_ex(
        "UsbUartWorker", 1024,
        [](void*) -> int32_t {
            // The sleep keeps the thread unfinished when join is called, so a join that returned
            // early would find done still false.
            pass_ms(20);
            done = true;
            return 7;
        },
        nullptr);
    furi_thread_start(t);
    EXPECT_TRUE(furi_thread_join(t));
    EXPECT_TRUE(done.load());
    furi_thread_free(t);
    // The record is written when the thread starts and holds copies of its name and stack size, so
    // it outlives the free above.
    auto history = sim::thread_history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().name, "UsbUartWorker");
    EXPECT_EQ(history.back().stack_size, 1024u);
}

TEST(MessageQueue, FullEmptyAndOrder) {
    FuriMessageQueue* q = furi_message_queue_alloc(2, sizeof(uint32_t));
    uint32_t value = 0;
    // The status tells the two failures apart: an empty queue with timeout 0 is a resource error,
    // while a wait that ran its full time is a timeout.
    EXPECT_EQ(furi_message_queue_get(q, &value, 0), FURI_STATUS_ERROR_RESOURCE);
    uint64_t start = sim::uptime_ns();
    EXPECT_EQ(furi_message_queue_get(q, &value, 30), FURI_STATUS_ERROR_TIMEOUT);
    EXPECT_EQ(sim::uptime_ns() - start, 30000000u);
    for (uint32_t v : {1u, 2u}) {
        EXPECT_EQ(furi_message_queue_put(q, &v, 0), FURI_STATUS_OK);
    }
    uint32_t third = 3;
    EXPECT_EQ(furi_message_queue_put(q, &third, 0), FURI_STATUS_ERROR_RESOURCE);
    EXPECT_EQ(furi_message_queue_put(q, &third, 20), FURI_STATUS_ERROR_TIMEOUT);
    // A writer waiting for ever is let in by the next read.
    sim::sched::Thread writer;
    writer.start("writer",
                 [&] { EXPECT_EQ(furi_message_queue_put(q, &third, FURI_WAIT_FOREVER), 0); });
    // Lets the writer run and block on the full queue before the first read makes room.
    pass_ms(20);
    // Reading 1 and 2 first shows that the two refused puts disturbed nothing; the 3 can only come
    // from the waiting writer.
    for (uint32_t expected : {1u, 2u, 3u}) {
        ASSERT_EQ(furi_message_queue_get(q, &value, FURI_WAIT_FOREVER), FURI_STATUS_OK);
        EXPECT_EQ(value, expected);
    }
    // The writer uses q and third by reference, so it must be done before the queue is freed.
    writer.join();
    furi_message_queue_free(q);
}

TEST(StreamBuffer, FullAcceptsWhatFitsAndEmptyGivesZero) {
    FuriStreamBuffer* b = furi_stream_buffer_alloc(8, 1);
    uint8_t out[16] = {};
    EXPECT_EQ(furi_stream_buffer_receive(b, out, sizeof out, 0), 0u);
    const uint8_t in[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten bytes are offered to a buffer of eight: 0 to 7 go in, and the count returned tells the
    // sender that 8 and 9 did not.
    EXPECT_EQ(furi_stream_buffer_send(b, in, 10, 0), 8u);
    EXPECT_EQ(furi_stream_buffer_send(b, in, 1, 0), 0u);
    // Takes 0, 1 and 2, which leaves five bytes stored and room for three.
    EXPECT_EQ(furi_stream_buffer_receive(b, out, 3, 0), 3u);
    EXPECT_EQ(furi_stream_buffer_send(b, in + 8, 2, 0), 2u); // wraps around the ring
    // Asks for 16 and gets what is there: the five left over plus the two just sent. An ASSERT,
    // since comparing seven bytes means nothing if fewer arrived.
    ASSERT_EQ(furi_stream_buffer_receive(b, out, sizeof out, 0), 7u);
    const uint8_t expected[7] = {3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(0, memcmp(out, expected, 7));
    furi_stream_buffer_free(b);
}

TEST(StreamBuffer, OneWriterOneReaderLoseNothingUnderLoad) {
    FuriStreamBuffer* b = furi_stream_buffer_alloc(64, 1);
    constexpr uint32_t total = 200000;
    // One core: a writer that finds the buffer full waits, which lets the reader run.
    sim::sched::Thread writer;
    writer.start("writer", [&] {
        // i advances only when the byte was accepted, so a send that times out is tried again with
        // the same byte.
        for (uint32_t i = 0; i < total;) {
            // The value depends on the position, modulo 256: byte 37 is 259 - 256 = 3. A lost or
            // doubled byte shifts all that follow by 7 and shows up as a mismatch.
            uint8_t byte = static_cast<uint8_t>(i * 7);
            if (furi_stream_buffer_send(b, &byte, 1, 10) == 1) {
                ++i;
            }
        }
    });
    uint32_t received = 0;
    // Gathered into one flag, so that a single slip gives one failure and not thousands.
    bool in_order = true;
    while (received < total) {
        uint8_t chunk[16];
        size_t n = furi_stream_buffer_receive(b, chunk, sizeof chunk, 100);
        // received runs on across chunks, so the expected value does not depend on how the bytes
        // were split; an empty receive just goes round again.
        for (size_t k = 0; k < n; ++k, ++received) {
            in_order = in_order && chunk[k] == static_cast<uint8_t>(received * 7);
        }
    }
    writer.join();
    EXPECT_TRUE(in_order);
    furi_stream_buffer_free(b);
}

// One core: contexts run one at a time, those ready at once in the order they became ready, and
// the clock jumps to each wake-up exactly.
TEST(OneCore, ReadyContextsRunInTurnAndTheClockJumpsToEachWakeUp) {
    struct Case {
        const char* name;
        uint32_t sleeps_ms[3]; // each context's sleep before it notes its turn
        const char* order;
    };
    const Case cases[] = {
        {"different wake-ups: in time order", {30, 10, 20}, "bca"},
        {"the same wake-up: in the order they slept", {10, 10, 10}, "abc"},
        {"no sleep: in the order they were started", {0, 0, 0}, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three contexts write order and woke without a lock, which holds only because one
        // context runs at a time.
        std::string order;
        uint64_t woke[3] = {};
        // Taken before any context starts. The exact comparison below also needs the clock to
        // stand still while the three are started, since each sleep counts from when its context
        // runs.
        uint64_t start = sim::uptime_ns();
        sim::sched::Thread threads[3];
        for (int i = 0; i < 3; ++i) {
            // i is captured by value because the loop changes it; the rest is captured by
            // reference and outlives the contexts, which are joined before it goes out of scope.
            threads[i].start(std::string(1, static_cast<char>('a' + i)), [&, i] {
                pass_ms(c.sleeps_ms[i]);
                woke[i] = sim::uptime_ns() - start;
                order += static_cast<char>('a' + i);
            });
        }
        // Joining in array order has no effect on the result, as each context notes its turn when
        // it wakes: sleeps of 30, 10 and 20 give b at 10, c at 20 and a at 30.
        for (sim::sched::Thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(order, c.order);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(woke[i], c.sleeps_ms[i] * 1000000ull) << i;
        }
    }
}

// On one core a wait in an interrupt would freeze the device: each is refused with a halt.
TEST(OneCore, BlockingCallsInInterruptContextHalt) {
    // This style runs the test binary afresh for each death test, so the child does not inherit a
    // process forked in the middle of its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*call)();
        // Matched as a regular expression against what the child prints on standard error.
        const char* report;
    };
    const Case cases[] = {
        {"queue get with a timeout",
         [] {
             FuriMessageQueue* q = furi_message_queue_alloc(1, 4);
             uint32_t v = 0;
             furi_message_queue_get(q, &v, 10);
         },
         "furi_message_queue_get: a timeout in interrupt context"},
        {"queue put with a timeout",
         [] {
             FuriMessageQueue* q = furi_message_queue_alloc(1, 4);
             uint32_t v = 0;
             // The queue has room, so this put would not need to wait: the timeout alone is what
             // gets refused.
             furi_message_queue_put(q, &v, FURI_WAIT_FOREVER);
         },
         "furi_message_queue_put: a timeout in interrupt context"},
        {"stream buffer receive with a timeout",
         [] {
             FuriStreamBuffer* b = furi_stream_buffer_alloc(4, 1);
             uint8_t byte = 0;
             furi_stream_buffer_receive(b, &byte, 1, 10);
         },
         "furi_stream_buffer_receive: a timeout in interrupt context"},
        {"flags wait with a timeout", [] { furi_thread_flags_wait(1, 0, 10); },
         "furi_thread_flags_wait: a timeout in interrupt context"},
        {"a delay", [] { pass_ms(1); }, "a blocking call in interrupt context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call is set for 1000 ns ahead and the 1 ms sleep carries the clock past it, so it
        // runs as an interrupt. Its halt ends the device with status 3, and the ended hook turns
        // that into the exit status of the child and prints the report. Without the hook the
        // device would only stop and unwind, and the process would not exit with 3.
        EXPECT_EXIT(
            {
                sim::set_ended_hook(sim::exit_process_with);
                sim::sched::at(sim::uptime_ns() + 1000, c.call);
                pass_ms(1);
            },
            ::testing::ExitedWithCode(3), c.report);
    }
}

} // namespace
