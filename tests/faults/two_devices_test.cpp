// Two simulated devices in one process at the same time, each running Corvash with its own
// serial peer and its own card: each echoes every byte it was sent, captures and shows exactly
// what its own bytes make, and ends clean, whatever the other does meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sim/control.h"
#include "sim/core/device_object.h"
#include "sim/device.h"
#include "tests/harness/device_run.h"
#include "tests/harness/reference.h"

namespace {

using namespace harness;

struct Outcome {
    std::string error;
    std::string echoed;
    std::string captured;
    Screen screen;
    bool ended = false;
    Strings leaks;
};

// One device's whole run, on the calling thread, in a device of its own.
void run_on(const std::string& input, Outcome& out) {
    CorvashRun run;
    out.error = run.error();
    if (!out.error.empty()) {
        return;
    }
    // In small bursts, each echoed before the next, so that the two devices interleave.
    for (size_t sent = 0; sent < input.size(); sent += 16) {
        std::string burst = input.substr(sent, 16);
        if (!run.peer().write(burst) || !run.peer().wait_received(sent + burst.size())) {
            break;
        }
    }
    out.echoed = run.peer().received();
    out.captured = run.capture();
    out.screen = wait_for_screen(screen_reference(input));
    out.ended = run.back();
    out.leaks = run.leaks();
}

Outcome run_device(const std::string& input) {
    Outcome out;
    sim::Device device;
    sim::DeviceScope scope(device);
    try {
        run_on(input, out);
    } catch (const sim::DeviceEnded&) {
        out.error = "the device ended: " + sim::device_result().message;
    }
    return out;
}

TEST(TwoDevices, TwoCorvashRunsAtOnceKeepTheirOwnLinesScreensAndCards) {
    // Text, line ends, control sequences and noise, different on each.
    const std::string first_input = mixed_stream(640, 1);
    const std::string second_input = mixed_stream(640, 2);
    ASSERT_NE(capture_reference(first_input), capture_reference(second_input));
    Outcome first;
    Outcome second;
    std::thread one([&] { first = run_device(first_input); });
    std::thread two([&] { second = run_device(second_input); });
    one.join();
    two.join();

    for (auto [out, input] : {std::pair{&first, &first_input}, std::pair{&second, &second_input}}) {
        SCOPED_TRACE(input->substr(0, 8));
        ASSERT_EQ(out->error, "");
        EXPECT_EQ(out->echoed, *input);
        EXPECT_EQ(out->captured, capture_reference(*input));
        EXPECT_EQ(out->screen, screen_reference(*input));
        EXPECT_TRUE(out->ended);
        EXPECT_EQ(out->leaks, Strings{});
    }
}

} // namespace
