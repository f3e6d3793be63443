// Corvash under faults, on the simulated device with a real serial peer on UART 0's pty and the
// line paced as on the device: a card that cannot be opened or fills up, Back pressed while a
// large input streams in, and a receive buffer that overflows while the worker is held.
//
// Each checks the exact log lines, that echo and screen are what the reference makes of the
// bytes the app took, that the capture file holds exactly the bytes written before the fault,
// and that the run ends cleanly with the console owning UART 0 again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim/core/scheduler.h"
#include "sim/control.h"
#include "sim/uart/control.h"
#include "sim/uart/uart_service.h"
#include "tests/harness/capacity.h"
#include "tests/harness/device_run.h"
#include "tests/harness/reference.h"
#include "tests/harness/rx_probe.h"

namespace {

using namespace harness;
namespace control = sim::control;

// The app's own log lines, in order.
Strings corvash_log() {
    Strings lines;
    for (const std::string& line : control::log_lines()) {
        if (line.find("][CORVASH] ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Writes the input in bursts the receive buffer holds whole, each once the last is echoed, so
// that no byte can be lost; then waits for the screen.
void send_in_bursts(CorvashRun& run, const std::string& input) {
    size_t echoed_before = run.peer().received_size();
    for (size_t sent = 0; sent < input.size();) {
        size_t burst = std::min(input.size() - sent, BUFFER_SIZE);
        ASSERT_TRUE(run.peer().write(input.substr(sent, burst)));
        sent += burst;
        ASSERT_TRUE(run.peer().wait_received(echoed_before + sent));
    }
}

struct StorageFault {
    const char* name;
    Strings options;
    bool open_fails;
    size_t card_bytes; // bytes the card takes before every write fails
};

void PrintTo(const StorageFault& fault, std::ostream* out) {
    *out << fault.name;
}

class StorageFaults : public ::testing::TestWithParam<StorageFault> {};

TEST_P(StorageFaults, LogEachFailureAndKeepEchoAndScreen) {
    const StorageFault& fault = GetParam();
    // Two bursts, and some two thousand bytes for the card: a thousand before it fills and a
    // failed write, each logged, for every byte after.
    std::string input = mixed_stream(3000, 11);
    std::string accepted = capture_reference(input);
    ASSERT_GT(accepted.size(), fault.card_bytes);
    // The bursts wait for their echo, so they fit the buffer on either clock: the fast one.
    Strings options = fault.options;
    options.push_back("--fast");
    CorvashRun run(options);
    ASSERT_EQ(run.error(), "");
    send_in_bursts(run, input);

    EXPECT_TRUE(run.peer().received() == input) << "echo differs from the input";
    EXPECT_EQ(wait_for_screen(screen_reference(input)), screen_reference(input));
    ASSERT_TRUE(run.back());
    EXPECT_EQ(run.leaks(), Strings{});

    Strings expected = {"[D][CORVASH] corvash_app"};
    if (fault.open_fails) {
        expected.push_back("[E][CORVASH] Failed to open file");
    }
    expected.insert(expected.end(), accepted.size() - fault.card_bytes,
                    "[E][CORVASH] Failed to write to file");
    Strings log = corvash_log();
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected) << "CORVASH log lines differ";
    EXPECT_EQ(run.capture(), fault.open_fails ? "<absent>" : accepted.substr(0, fault.card_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Card, StorageFaults,
    ::testing::Values(
        StorageFault{"OpenFails", {"--storage-fail", "open"}, true, 0},
        StorageFault{"FullFromTheStart", {"--storage-fail", "write-after=0"}, false, 0},
        StorageFault{"FullAfter1000Bytes", {"--storage-fail", "write-after=1000"}, false, 1000}),
    [](const ::testing::TestParamInfo<StorageFault>& row) { return row.param.name; });

TEST(CorvashFaults, BackWhileALargeInputStreamsEndsCleanlyAndWritesNothingAfter) {
    std::string input = mixed_stream(256u << 10, 23);
    CorvashRun run;
    ASSERT_EQ(run.error(), "");
    std::atomic<bool> stop{false};
    // The writer waits for room between its writes, where it sees the stop at once: a write
    // waiting for room would end only when the line had taken the pty's whole backlog.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < input.size() && !stop) {
            if (!run.peer().wait_writable(10)) {
                continue;
            }
            if (!run.peer().write(input.substr(sent, 256))) {
                return;
            }
            sent += 256;
        }
    });
    // Well into the stream, past a whole buffer's worth (the writer is held to the line rate
    // and has far more to send): each second more of it is the line's bytes to emulate.
    bool streaming = run.peer().wait_received(3000);
    bool ended = run.press_back();

    // The app has returned; the writer goes on for a while, now talking to the console.
    RxCounts at_return = rx_counts();
    std::string file_at_return = run.capture();
    uint64_t ignored_at_return = sim::uart::counters().ignored;
    bool console_has_line = sim::uart::console_enabled() && !sim::uart::callback_installed() &&
                            sim::uart::baud() == sim::uart::CONSOLE_BAUD;
    // Some of the writer's bytes reach the console now, none the app.
    wait_progress([] { return sim::uart::counters().ignored; }, ignored_at_return + 100);
    RxCounts later = rx_counts();
    uint64_t ignored_later = sim::uart::counters().ignored;
    stop = true;
    {
        sim::sched::OffCore off; // the writer may wait for the device to take the pty's bytes
        writer.join();
    }
    std::string file_later = run.capture();
    // The worker sent its last echo before it ended; let the peer read all of it.
    run.peer().wait_received(at_return.taken);
    std::string echo = run.peer().received();
    ASSERT_TRUE(ended) << "Corvash did not end after Back";
    run.finish();

    ASSERT_TRUE(streaming) << "the input did not start streaming";
    EXPECT_EQ(run.leaks(), Strings{});
    EXPECT_TRUE(console_has_line);
    EXPECT_EQ(later.offered, at_return.offered) << "bytes reached the app after it ended";
    EXPECT_EQ(later.taken, at_return.taken);
    EXPECT_GE(ignored_later, ignored_at_return + 100) << "the console got no bytes after the end";
    // The worker handled exactly what it took: echoed it whole, then judged and wrote it.
    std::string offered = input.substr(0, at_return.offered);
    std::string taken = rx_accepted(offered).substr(0, at_return.taken);
    EXPECT_TRUE(echo.compare(0, taken.size(), taken) == 0) << "echo differs from what was taken";
    std::string expected = capture_reference(taken);
    EXPECT_EQ(file_at_return.size(), expected.size());
    EXPECT_TRUE(file_at_return == expected) << "capture file differs from what was taken";
    EXPECT_TRUE(file_later == file_at_return) << "the capture file changed after the end";
}

TEST(CorvashFaults, OverflowLosesOnlyTheBytesThatFindTheBufferFull) {
    std::string first = mixed_stream(3000, 31);
    std::string second = mixed_stream(3000, 32);
    CorvashRun run;
    ASSERT_EQ(run.error(), "");

    // The worker is held at its first read, so the first 2048 bytes fill the buffer.
    rx_hold_reader(true);
    ASSERT_TRUE(run.peer().write(first));
    ASSERT_TRUE(rx_reader_waiting(STALL_MS));
    wait_progress([] { return rx_counts().offered; }, first.size());
    RxCounts full = rx_counts();
    rx_hold_reader(false);
    ASSERT_EQ(full.offered, first.size());
    EXPECT_EQ(full.taken, 0u);
    EXPECT_EQ(full.first_refused, BUFFER_SIZE);
    EXPECT_EQ(full.refused, first.size() - BUFFER_SIZE);
    EXPECT_EQ(full.refused_fill_min, BUFFER_SIZE);
    EXPECT_EQ(full.refused_fill_max, BUFFER_SIZE);

    // Drained, the buffer takes bytes as usual again.
    ASSERT_TRUE(run.peer().wait_received(BUFFER_SIZE));
    send_in_bursts(run, second);
    std::string accepted = first.substr(0, BUFFER_SIZE) + second;
    EXPECT_EQ(rx_counts().refused, first.size() - BUFFER_SIZE);
    std::string echo = run.peer().received();
    EXPECT_EQ(echo.size(), accepted.size());
    EXPECT_TRUE(echo == accepted) << "echo differs from the bytes that found room";
    EXPECT_EQ(wait_for_screen(screen_reference(accepted)), screen_reference(accepted));
    ASSERT_TRUE(run.back());
    EXPECT_EQ(run.leaks(), Strings{});
    EXPECT_TRUE(run.capture() == capture_reference(accepted)) << "capture file differs";
}

} // namespace
