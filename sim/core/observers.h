// The device's observer bus: what the peripherals and services see happen (a pin's level, a
// byte on UART 0 either way, a frame drawn, a key posted, a log line, a byte from a serial
// peer) is published here, and the runner's outputs (traces, the report, the interactive
// screen, the recording) subscribe. A peripheral never calls into the runner, and an output
// never reaches into a peripheral for what it can hear here.
//
// The bus is a part of the calling thread's Device, so two devices in one process hear only
// their own events. A topic with no subscriber costs its publisher a few loads (the thread's
// device, its bus, the topic's list) and a branch, and no lock: the pins and UART 0 publish on
// every edge and every byte.
// Subscribers run on the publisher's thread, in the order they subscribed, outside any lock of
// the bus, so one may subscribe or unsubscribe from inside a call; it must return quickly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui.h"

namespace sim {

// One kind of event and who hears it. Subscribers are plain functions, so that the one who
// subscribed can unsubscribe by naming the same function again.
template <typename... Args> class Topic {
  public:
    using Subscriber = void (*)(Args...);

    Topic() = default;
    Topic(const Topic&) = delete;
    Topic& operator=(const Topic&) = delete;

    // Adds subscriber after those already there; one already subscribed is not added twice.
    void subscribe(Subscriber subscriber) {
        std::lock_guard lock(mutex_);
        std::vector<Subscriber> next = current();
        for (Subscriber s : next) {
            if (s == subscriber) {
                return;
            }
        }
        next.push_back(subscriber);
        replace(std::move(next));
    }

    // Removes subscriber (nothing when it is not subscribed). Once this returns, a publish that
    // starts afterwards no longer calls it.
    void unsubscribe(Subscriber subscriber) {
        std::lock_guard lock(mutex_);
        std::vector<Subscriber> next = current();
        std::erase(next, subscriber);
        replace(std::move(next));
    }

    // Calls every subscriber with args, in the order they subscribed.
    void publish(Args... args) const {
        const std::vector<Subscriber>* list = list_.load(std::memory_order_acquire);
        if (list == nullptr) {
            return;
        }
        for (Subscriber s : *list) {
            s(args...);
        }
    }

    // Whether anyone listens (for a publisher whose event costs something to build).
    bool observed() const { return list_.load(std::memory_order_acquire) != nullptr; }

  private:
    std::vector<Subscriber> current() const {
        const std::vector<Subscriber>* list = list_.load(std::memory_order_relaxed);
        return list != nullptr ? *list : std::vector<Subscriber>{};
    }

    // A publisher on another thread may still be walking the old list, so lists are never
    // freed before the topic: they are kept, and there are only as many as (un)subscriptions.
    void replace(std::vector<Subscriber> next) {
        if (next.empty()) {
            list_.store(nullptr, std::memory_order_release);
            return;
        }
        lists_.push_back(std::make_unique<std::vector<Subscriber>>(std::move(next)));
        list_.store(lists_.back().get(), std::memory_order_release);
    }

    std::atomic<const std::vector<Subscriber>*> list_{nullptr};
    std::mutex mutex_; // guards lists_ and the making of a new list
    std::vector<std::unique_ptr<const std::vector<Subscriber>>> lists_;
};

struct Observers {
    // Pin C0 (0) or C1 (1) went to this level at ns since boot.
    Topic<int, bool, uint64_t> pin_level;
    // UART 0 handed a received byte to its owner at ns since boot (the stop bit ends there).
    Topic<uint8_t, uint64_t, uint32_t> uart_received;
    // UART 0 started sending these bytes at ns since boot, one frame after another; by_app is
    // true for the bytes of the app's own furi_hal_uart_tx call, false for the console's lines.
    Topic<const uint8_t*, size_t, uint64_t, uint32_t, bool> uart_sent;
    // A serial peer sent this byte, before the line takes it (on the pty's reader thread).
    Topic<uint8_t> uart_peer_byte;
    // The GUI drew a new frame (on the GUI thread; gui::last_frame() holds it).
    Topic<> frame_drawn;
    // An input event was posted to the GUI (on the poster's thread).
    Topic<const InputEvent&> input_posted;
    // The firmware log took a line: "<ms> [I][tag] text" (after its level filter).
    Topic<const std::string&> log_line;
};

// The calling thread's device's bus.
Observers& observers();

} // namespace sim
