// The notification service: a sequence is queued without waiting and played on the service's
// own thread, the LED goes dark at its end, and the status line keeps a short flash visible.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/furi.h"
#include "platform/notification.h"
#include "sim/control.h"
#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/notification/control.h"
#include "sim/notification/notification_service.h"

namespace {

using namespace std::chrono_literals;
namespace control = sim::control;
namespace notification = sim::notification;

extern "C" const NotificationSequence burst = {
    &message_display_backlight_on,
    &message_green_255,
    &message_delay_10,
    nullptr,
};

std::string status_line() {
    for (const sim::Module* module : sim::modules()) {
        if (std::string(module->name) == "notification") {
            return module->status();
        }
    }
    return "<no notification module>";
}

class Notification : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(control::boot({"--log-level", "none", "--storage", "/tmp"}), "");
        app_ = static_cast<NotificationApp*>(furi_record_open("notification"));
    }
    void TearDown() override {
        furi_record_close("notification");
        control::finish();
    }
    NotificationApp* app_ = nullptr;
};

TEST_F(Notification, PlaysBacklightGreenAndDelayThenTheLedGoesDark) {
    EXPECT_FALSE(notification::backlight_on());
    notification_message(app_, &burst);
    ASSERT_TRUE(notification::wait_idle(1000));
    std::vector<notification::LedChange> history = notification::led_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].green, 255);
    EXPECT_EQ(history[0].red + history[0].blue, 0);
    EXPECT_EQ(history[1].red + history[1].green + history[1].blue, 0);
    EXPECT_GE(history[1].at_ns - history[0].at_ns, 10000000u); // the 10 ms pause
    EXPECT_TRUE(notification::backlight_on());
    EXPECT_EQ(notification::counters().queued, 1u);
    EXPECT_EQ(notification::counters().played, 1u);
}

TEST_F(Notification, QueuingDoesNotWaitForThePlaying) {
    notification::hold_player(true);
    notification_message(app_, &burst);
    notification_message(app_, &burst);
    // Both calls returned while the service could play nothing.
    EXPECT_EQ(notification::counters().queued, 2u);
    EXPECT_EQ(notification::counters().played, 0u);
    EXPECT_TRUE(notification::led_history().empty());
    notification::hold_player(false);
    ASSERT_TRUE(notification::wait_idle(1000));
    EXPECT_EQ(notification::counters().played, 2u);
    EXPECT_EQ(notification::led_history().size(), 4u);
}

TEST_F(Notification, StatusLineKeepsAShortFlashVisible) {
    EXPECT_EQ(status_line().rfind("LED off", 0), 0u) << status_line();
    notification_message(app_, &burst);
    ASSERT_TRUE(notification::wait_idle(1000));
    // The LED itself is dark again after 10 ms; the status still shows the flash.
    EXPECT_EQ(status_line().rfind("LED green", 0), 0u) << status_line();
    sim::control::pass_ms(200);
    EXPECT_EQ(status_line(), "LED off | backlight on");
}

// A device that ends while its GUI and its player run (a sequence still queued) stops and
// joins both; the next device's service starts from nothing.
TEST(NotificationEnding, ADeviceEndsWithItsThreadsRunning) {
    {
        sim::Device device;
        sim::DeviceScope scope(device);
        sim::gui::start();
        notification::service_start();
        auto* app = static_cast<NotificationApp*>(furi_record_open("notification"));
        notification::hold_player(true);
        notification_message(app, &burst);
        furi_record_close("notification");
        EXPECT_EQ(notification::counters().queued, 1u);
    }
    sim::Device next;
    sim::DeviceScope scope(next);
    EXPECT_EQ(notification::counters().queued, 0u);
}

} // namespace
