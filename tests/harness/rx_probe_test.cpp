// The receive-buffer probe on its own: a byte the receive interrupt stores while the worker is
// inside its read (waiting for bytes, or at the read's switch point) reaches the worker and is
// counted once each way. The probe's lock must not be held across the read, since the
// interrupt that sends runs inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/furi.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "tests/harness/device_run.h"
#include "tests/harness/rx_probe.h"

namespace {

struct ByteDuring {
    const char* name;
    uint64_t due_after_ns; // when the interrupt stores its byte, from the read's start
    uint32_t timeout_ms;   // the read's own timeout
};

class RxProbeRead : public testing::TestWithParam<ByteDuring> {};

TEST_P(RxProbeRead, TakesAndCountsAByteStoredByAnInterruptInsideTheRead) {
    std::string dir = harness::temp_dir("rx-probe");
    ASSERT_EQ(sim::control::boot({"--storage", dir, "--log-level", "none"}), "");
    harness::rx_reset();
    FuriStreamBuffer* buffer = furi_stream_buffer_alloc(16, 1);
    sim::sched::at(sim::sched::now_ns() + GetParam().due_after_ns, [buffer] {
        const uint8_t byte = 'x';
        furi_stream_buffer_send(buffer, &byte, 1, 0);
    });
    uint8_t got = 0;
    size_t taken = furi_stream_buffer_receive(buffer, &got, 1, GetParam().timeout_ms);
    harness::RxCounts counts = harness::rx_counts();
    furi_stream_buffer_free(buffer);
    sim::control::finish();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(got, 'x');
    EXPECT_EQ(counts.offered, 1u);
    EXPECT_EQ(counts.refused, 0u);
    EXPECT_EQ(counts.taken, 1u);
    EXPECT_EQ(counts.reads, 1u);
    EXPECT_EQ(counts.peak_fill, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RxProbeRead,
                         testing::Values(ByteDuring{"DueAtTheReadsSwitchPoint", 0, 0},
                                         ByteDuring{"WhileTheReaderWaits", 1000000, 100}),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
