// The device's observer bus: every subscriber hears each event, in the order they subscribed;
// one that unsubscribed hears no more; and each device's bus is its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/device_object.h"
#include "sim/core/observers.h"

namespace {

// What the subscribers heard, in the order they heard it (the tests publish on one thread).
std::vector<std::string> heard;

void first(int pin, bool high, uint64_t ns) {
    heard.push_back("first " + std::to_string(pin) + (high ? " high " : " low ") +
                    std::to_string(ns));
}

void second(int pin, bool high, uint64_t ns) {
    heard.push_back("second " + std::to_string(pin) + (high ? " high " : " low ") +
                    std::to_string(ns));
}

class ObserversTest : public ::testing::Test {
  protected:
    void SetUp() override { heard.clear(); }
    // Each test's own device, so that nothing subscribed here outlives it.
    sim::Device device;
    sim::DeviceScope scope{device};
};

TEST_F(ObserversTest, EverySubscriberHearsEachEventInTheOrderTheySubscribed) {
    sim::Topic<int, bool, uint64_t>& pins = sim::observers().pin_level;
    pins.subscribe(second);
    pins.subscribe(first);
    pins.publish(1, true, 10);
    pins.publish(0, false, 20);
    EXPECT_EQ(heard, (std::vector<std::string>{"second 1 high 10", "first 1 high 10",
                                               "second 0 low 20", "first 0 low 20"}));
}

TEST_F(ObserversTest, OneThatUnsubscribedHearsNoMoreAndTheOthersStill) {
    sim::Topic<int, bool, uint64_t>& pins = sim::observers().pin_level;
    EXPECT_FALSE(pins.observed());
    pins.publish(0, true, 1); // nobody listens: nothing happens
    pins.subscribe(first);
    pins.subscribe(second);
    pins.subscribe(first); // already there: still heard once
    pins.unsubscribe(first);
    pins.publish(0, true, 5);
    pins.unsubscribe(second);
    pins.publish(0, false, 6);
    EXPECT_EQ(heard, (std::vector<std::string>{"second 0 high 5"}));
    EXPECT_FALSE(pins.observed());
}

TEST_F(ObserversTest, EachDeviceHearsOnlyItsOwnEvents) {
    sim::observers().pin_level.subscribe(first);
    {
        sim::Device other;
        sim::DeviceScope inside(other);
        sim::observers().pin_level.subscribe(second);
        sim::observers().pin_level.publish(1, true, 7);
    }
    sim::observers().pin_level.publish(0, true, 8);
    EXPECT_EQ(heard, (std::vector<std::string>{"second 1 high 7", "first 0 high 8"}));
}

} // namespace
