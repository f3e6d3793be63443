// The window of a negative screen expectation on a running device: a frame that is drawn and
// replaced within a millisecond, long before the window ends, is still one the window saw.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "sim/control.h"

namespace {

namespace control = sim::control;

std::atomic<int> tick{0};
std::atomic<bool> alert_drawn{false};

void draw(Canvas* canvas, void*) {
    bool alert = tick.load() == 5;
    alert_drawn = alert_drawn || alert;
    canvas_draw_str(canvas, 0, 10, alert ? "ALERT" : "calm");
}

// Redraws every 30 ms for 20 ticks; tick 5 shows ALERT for one millisecond.
int32_t blinking_app(void*) {
    Gui* gui = static_cast<Gui*>(furi_record_open("gui"));
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, draw, nullptr);
    gui_add_view_port(gui, port, GUI_LAYER_FULLSCREEN);
    for (int i = 1; i <= 20; ++i) {
        furi_thread_flags_wait(1, 0, 30);
        tick = i;
        view_port_update(port);
        if (i == 5) {
            furi_thread_flags_wait(1, 0, 1);
            tick = 6;
            view_port_update(port);
        }
    }
    gui_remove_view_port(gui, port);
    view_port_free(port);
    furi_record_close("gui");
    return 0;
}

TEST(ExpectWindow, AFrameDrawnAndReplacedInTheWindowIsSeen) {
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    tick = 0;
    alert_drawn = false;
    control::start_app("blink", blinking_app);
    ASSERT_TRUE(control::wait_first_frame(1000));
    EXPECT_EQ(control::run_line("expect no screen \"NEVER\" within 50"), "");
    std::string error = control::run_line("expect no screen \"ALERT\" within 400");
    ASSERT_TRUE(alert_drawn) << "the frame the window must see was drawn";
    EXPECT_NE(error.find("expected no screen \"ALERT\" within 400, got frame "), std::string::npos)
        << error;
    EXPECT_NE(error.find(" draws \"ALERT\" at 0,10"), std::string::npos) << error;
    // It is gone from the screen: only a look at every frame drawn could have seen it.
    EXPECT_NE(control::run_line("expect screen \"ALERT\""), "");
    int32_t result = -1;
    EXPECT_TRUE(control::wait_app(5000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(control::finish().empty());
}

} // namespace
