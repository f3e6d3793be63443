// Corvash under load, through UART 0's pseudo-terminal with the line paced as on the device:
// a long stream of mixed input in bursts the 2048-byte receive buffer can hold (nothing may be
// lost), unbroken input at the full line rate (the receive path's capacity: bytes may be lost,
// but only whole bytes that found the buffer full, and nothing hangs), and the highest rate
// below it that loses nothing.
//
// The short versions run in `make test`; FLIPSIM_SOAK=1 (`make soak`) streams at least 1 MiB
// and measures for 60 s. Figures are printed as "[measure] ..." lines; only the soak's are the
// ones to quote, and no assertion depends on how fast the host is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "sim/control.h"
#include "tests/harness/capacity.h"
#include "tests/harness/device_run.h"
#include "tests/harness/reference.h"
#include "tests/harness/rx_probe.h"

namespace {

using namespace harness;
namespace control = sim::control;

// After the input has stopped: the echo is what the buffer accepted, byte for byte, and the
// screen and the capture file are what the reference makes of that; Back ends a clean run.
void expect_handled(CorvashRun& run, const std::string& accepted) {
    ASSERT_TRUE(run.peer().wait_received(accepted.size()))
        << "echo stalled at " << run.peer().received_size() << " of " << accepted.size();
    ASSERT_TRUE(run.peer().wait_quiet(200, STALL_MS));
    std::string echo = run.peer().received();
    ASSERT_EQ(echo.size(), accepted.size());
    EXPECT_TRUE(echo == accepted) << "echo differs from the accepted bytes";
    EXPECT_EQ(wait_for_screen(screen_reference(accepted)), screen_reference(accepted));
    ASSERT_TRUE(run.back());
    EXPECT_EQ(run.leaks(), Strings{});
    std::string file = run.capture();
    std::string expected = capture_reference(accepted);
    EXPECT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected) << "capture file differs from the reference";
}

// Bytes are lost only while the buffer holds 2048, never more than that wait, and the echo,
// screen and file are what the accepted bytes make.
void expect_losses_only_when_full(CorvashRun& run, const Stream& stream) {
    const RxCounts& c = stream.counts;
    EXPECT_EQ(c.offered, stream.offered.size());
    EXPECT_LE(c.peak_fill, BUFFER_SIZE);
    if (c.refused > 0) {
        EXPECT_EQ(c.refused_fill_min, BUFFER_SIZE);
        EXPECT_EQ(c.refused_fill_max, BUFFER_SIZE);
    }
    std::string accepted = rx_accepted(stream.offered);
    EXPECT_EQ(accepted.size(), c.offered - c.refused);
    expect_handled(run, accepted);
}

unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

TEST(CorvashLoad, PacedBurstsOfMixedInputLoseNothing) {
    // The short version: 12 KiB, six buffers' worth in a dozen or so bursts of 256 to 2048
    // bytes, each size and each kind of mixed input several times; every byte more is work for
    // the package's emulated core.
    const size_t total = soak_requested() ? (1u << 20) + 4096 : 12u << 10;
    std::string input = mixed_stream(total, 2024);
    // The peer waits for each burst's echo, so the bursts fit the buffer on either clock.
    CorvashRun run({"--fast"});
    ASSERT_EQ(run.error(), "");

    std::mt19937_64 random(7);
    uint64_t start = SerialPeer::now_ns();
    size_t sent = 0;
    while (sent < input.size()) {
        size_t burst = std::min(input.size() - sent, 256 + static_cast<size_t>(random() % 1793));
        ASSERT_TRUE(run.peer().write(input.substr(sent, burst)));
        sent += burst;
        // The whole burst is back, so the worker has read it all: the buffer is empty again.
        ASSERT_TRUE(run.peer().wait_received(sent))
            << "echo stalled at " << run.peer().received_size() << " of " << sent;
    }
    double seconds = static_cast<double>(SerialPeer::now_ns() - start) / 1e9;
    RxCounts counts = rx_counts();
    EXPECT_EQ(counts.refused, 0u);
    EXPECT_LE(counts.peak_fill, BUFFER_SIZE);
    std::printf("[measure] paced bursts: %zu bytes in %.1f s (%.0f bytes/s), peak buffer fill "
                "%llu, %llu worker reads, none lost\n",
                input.size(), seconds, static_cast<double>(input.size()) / seconds,
                ull(counts.peak_fill), ull(counts.reads));
    expect_handled(run, input);
}

// The short versions stream for half a second: 5,760 bytes at the line rate, 2.8 buffers'
// worth, every kind of mixed input many times over, and enough to fill the buffer if the worker
// took less than two thirds of the line. What they check holds for any length (every loss
// found the buffer full; echo, screen and file are what the accepted bytes make), while each
// second of streaming costs the device and the peer a fifth of a core or more. The soak's
// minute is the measure to quote.
constexpr double SHORT_STREAM_S = 0.5;

TEST(CorvashLoad, FullRateInputLosesOnlyBytesThatFoundTheBufferFull) {
    const double seconds = soak_requested() ? 60.0 : SHORT_STREAM_S;
    std::string input =
        mixed_stream(static_cast<size_t>(seconds * LINE_BYTES_PER_SECOND * 1.2), 99);
    CorvashRun run;
    ASSERT_EQ(run.error(), "");
    Stream stream = stream_for(run, input, seconds, 0);
    const RxCounts& c = stream.counts;
    if (c.refused == 0) {
        std::printf("[measure] full line rate: %llu bytes unbroken in %.1f s (%.0f bytes/s), none "
                    "lost, peak buffer fill %llu\n",
                    ull(c.offered), stream.seconds, stream.offered_rate, ull(c.peak_fill));
    } else {
        std::printf("[measure] full line rate: first byte lost after %llu bytes unbroken; %llu of "
                    "%llu lost in %.1f s (%.0f bytes/s offered, worker %.0f bytes/s while full)\n",
                    ull(c.first_refused), ull(c.refused), ull(c.offered), stream.seconds,
                    stream.offered_rate, stream.drain_rate);
    }
    expect_losses_only_when_full(run, stream);
}

// The soak steps down from the line rate, 1 % at a time, to the first rate that loses nothing
// for 60 s; the short version makes one half-second run at 90 % and checks only what the soak
// checks at every step.
TEST(CorvashLoad, HighestSustainedRateWithoutLoss) {
    const bool soak = soak_requested();
    const double seconds = soak ? 60.0 : SHORT_STREAM_S;
    double fraction = soak ? 0.99 : 0.90;
    const double lowest = soak ? 0.80 : 0.90;
    std::string input = mixed_stream(static_cast<size_t>(seconds * LINE_BYTES_PER_SECOND) + 1, 5);
    bool found = false;
    while (fraction >= lowest - 1e-9 && !found) {
        double rate = std::floor(LINE_BYTES_PER_SECOND * fraction);
        CorvashRun run;
        ASSERT_EQ(run.error(), "");
        Stream stream = stream_for(run, input, seconds, rate);
        const RxCounts& c = stream.counts;
        std::printf("[measure] %.0f bytes/s (%.0f %% of the line rate) for %.1f s: %llu of %llu "
                    "lost, peak buffer fill %llu\n",
                    stream.offered_rate, fraction * 100, stream.seconds, ull(c.refused),
                    ull(c.offered), ull(c.peak_fill));
        expect_losses_only_when_full(run, stream);
        found = c.refused == 0;
        fraction -= 0.01;
    }
    if (soak) {
        EXPECT_TRUE(found) << "every rate down to 80 % of the line rate lost bytes";
    }
}

} // namespace
