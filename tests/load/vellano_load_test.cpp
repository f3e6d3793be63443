// Vellano with both pins at 100 Hz and duty cycles that change at random moments: every value
// the screen shows must be the ratio of a period the signal really had (the duty before the
// change or after it, per axis), and once the new period has been timed the screen must show it
// and keep showing it while the signal holds.
//
// The duties are whole ticks of the 64 MHz counter (h / 6400 %), so the value each period
// defines is exact: (h * 100) / 640000 in single precision, printed with three decimals. A fixed
// interrupt latency is set to show that it cancels out. The short version runs 5 s of signal in
// `make test`, FLIPSIM_SOAK=1 runs 60 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "platform/gui.h"
#include "sim/control.h"
#include "sim/device.h"
#include "tests/harness/device_run.h"

namespace {

using namespace harness;
namespace control = sim::control;

constexpr uint64_t PERIOD_TICKS = 640000; // 10 ms at 64 MHz

std::string shown_for(uint64_t high_ticks) {
    float duty = (static_cast<float>(high_ticks) * 100.0f) / static_cast<float>(PERIOD_TICKS);
    char text[32];
    std::snprintf(text, sizeof text, "%0.3f", static_cast<double>(duty));
    return text;
}

struct Shown {
    std::string x;
    std::string y;
    bool read = false;
};

// Presses OK (each key event redraws), lets the screen settle and reads the line of numbers.
Shown read_screen() {
    control::press(INPUT_KEY_OK);
    Shown shown;
    uint64_t bound = sim::uptime_ns() + STALL_MS * 1000000ull;
    while (!control::settle()) {
        if (sim::uptime_ns() > bound) {
            return shown;
        }
    }
    for (const std::string& call : control::frame_calls()) {
        if (call.rfind("draw_str_aligned ", 0) != 0) {
            continue;
        }
        char x[32];
        char y[32];
        size_t quote = call.find('"');
        if (quote != std::string::npos &&
            std::sscanf(call.c_str() + quote, "\"%31s  %31[^\"]\"", x, y) == 2) {
            shown = {x, y, true};
        }
    }
    return shown;
}

void set_duty(const char* pin, uint64_t high_ticks) {
    char line[64];
    std::snprintf(line, sizeof line, "pwm %s %.8f 10", pin,
                  static_cast<double>(high_ticks) / 6400.0);
    ASSERT_EQ(control::run_line(line), "");
}

TEST(VellanoLoad, BothPinsAt100HzShowOnlyValuesTheSignalHad) {
    const double seconds = soak_requested() ? 60.0 : 5.0;
    VellanoRun run({"--irq-latency-us", "3", "--log-level", "none"});
    ASSERT_EQ(run.error(), "");
    std::mt19937_64 random(42);
    std::uniform_int_distribution<uint64_t> high(64, PERIOD_TICKS - 64);

    std::string old_x = "0.000";
    std::string old_y = "0.000";
    size_t frames = 0;
    size_t changes = 0;
    // Seconds of the device's own clock: the same run on any host, however loaded.
    uint64_t end = sim::uptime_ns() + static_cast<uint64_t>(seconds * 1e9);
    while (sim::uptime_ns() < end) {
        uint64_t hx = high(random);
        uint64_t hy = high(random);
        set_duty("C1", hx);
        set_duty("C0", hy);
        ++changes;
        std::string new_x = shown_for(hx);
        std::string new_y = shown_for(hy);
        // Until both new periods have been timed, each axis shows its old value or its new one.
        uint64_t bound = sim::uptime_ns() + STALL_MS * 1000000ull;
        Shown shown;
        while (!(shown.x == new_x && shown.y == new_y)) {
            ASSERT_LT(sim::uptime_ns(), bound) << "screen still shows " << shown.x << " " << shown.y
                                               << ", not " << new_x << " " << new_y;
            shown = read_screen();
            ASSERT_TRUE(shown.read);
            ++frames;
            ASSERT_TRUE(shown.x == old_x || shown.x == new_x)
                << "X shows " << shown.x << "; the signal had " << old_x << " then " << new_x;
            ASSERT_TRUE(shown.y == old_y || shown.y == new_y)
                << "Y shows " << shown.y << "; the signal had " << old_y << " then " << new_y;
        }
        // While the signal holds, the screen holds too.
        for (uint64_t n = random() % 4; n > 0; --n) {
            shown = read_screen();
            ++frames;
            ASSERT_EQ(shown.x, new_x);
            ASSERT_EQ(shown.y, new_y);
        }
        old_x = new_x;
        old_y = new_y;
    }
    std::printf("[measure] vellano: %zu duty changes on both pins at 100 Hz over %.0f s of "
                "signal, %zu frames checked, all values exact\n",
                changes, seconds, frames);
    ASSERT_TRUE(run.back());
    EXPECT_EQ(run.leaks(), Strings{});
}

} // namespace
