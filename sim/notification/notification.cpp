// The notification service of the simulated device (record "notification"): notification_message
// queues a sequence and returns; the service's own thread plays it (backlight, LED colours,
// delays) and turns the LED dark again at the sequence's end, as the device does. The LED's
// history and the counts are kept for the status line and the tests.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notification.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/notification/control.h"
#include "sim/notification/messages.h"
#include "sim/notification/notification_service.h"

// Plays notification sequences for the simulated device on a thread of its own.
// notification_message puts a pointer on a queue and wakes player_loop, which takes one sequence
// at a time and hands it to play; that changes the LED and backlight state which led_shown,
// led_history and backlight_on read. The state sits in one Service per device, under one mutex,
// and one wait list carries every wake-up. service_start must come before a sequence can play, and
// service_stop or the Service's destructor ends the thread.
extern "C" const NotificationMessage message_display_backlight_on = {MessageKind::backlight, 255};
extern "C" const NotificationMessage message_green_255 = {MessageKind::led_green, 255};
extern "C" const NotificationMessage message_delay_10 = {MessageKind::delay, 10};

// Holds no state: notification_message only compares its address with the registered record.
struct NotificationApp {
    int unused = 0;
};

namespace sim::notification {
namespace {

// The device turns the backlight off after this long without a request to light it.
constexpr uint64_t BACKLIGHT_TIMEOUT_NS = 30ull * 1000000000ull;
// Once the history is full, each new change pushes out the oldest entry.
constexpr size_t HISTORY_MAX = 16384;

// Declared ahead of Service because the destructor calls it.
void stop_player(struct Service& s);

// A part of the device; the device's ending stops its thread.
struct Service {
    // The core is made first, so that it outlives the service: the ending joins the player
    // through it.
    Service() { sched::now_ns(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() {
        // The device may end when it is no longer the current one, so it is made current while its
        // player is stopped.
        DeviceScope scope(device);
        stop_player(*this);
    }

    Device& device = current_device(); // the device it is a part of
    NotificationApp record;
    std::mutex mutex; // bookkeeping only, never held across a switch point
    // Shared by the player, waiting for work, and by wait_idle, waiting for the end of it.
    sched::WaitList changed;
    // Pointers only, so a sequence must stay valid until it has been played.
    std::deque<const NotificationSequence*> queue;
    bool playing = false;
    bool held = false;
    bool stopping = false;
    sched::Thread player;

    Counters counters;
    uint8_t led[3] = {0, 0, 0};
    std::vector<LedChange> history;
    bool lit_ever = false;
    // Uptime at which the backlight goes out; 0 means off.
    uint64_t backlight_until_ns = 0;
    LedState last_flash{}; // colour and start of the latest time the LED lit up
};

Service& service() {
    return device_part<Service>();
}

// The lock is released before the join, because the player needs it to see stopping and return.
void stop_player(Service& s) {
    if (!s.player.started()) {
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    s.player.join();
}

// Caller holds the service lock.
void set_led(Service& s, uint8_t red, uint8_t green, uint8_t blue) {
    if (s.led[0] == red && s.led[1] == green && s.led[2] == blue) {
        return;
    }
    bool was_dark = s.led[0] == 0 && s.led[1] == 0 && s.led[2] == 0;
    s.led[0] = red;
    s.led[1] = green;
    s.led[2] = blue;
    uint64_t now = uptime_ns();
    s.history.push_back({now, red, green, blue});
    if (s.history.size() > HISTORY_MAX) {
        s.history.erase(s.history.begin());
    }
    bool dark = red == 0 && green == 0 && blue == 0;
    if (!dark) {
        s.last_flash = {now, red, green, blue};
        if (was_dark) {
            s.lit_ever = true;
        }
    }
}

// Looks at neither held nor stopping, so a hold lets the sequence under way run to its end.
void play(Service& s, const NotificationSequence* sequence) {
    const NotificationMessage* const* entries = *sequence;
    for (size_t i = 0; entries[i] != nullptr; ++i) {
        const NotificationMessage& message = *entries[i];
        if (message.kind == MessageKind::delay) {
            // Sleeps without the lock. The value is widened before multiplying, since a delay over
            // 4294 ms would overflow 32 bits in nanoseconds.
            sched::sleep_until(sched::now_ns() + static_cast<uint64_t>(message.value) * 1000000u);
            continue;
        }
        std::lock_guard lock(s.mutex);
        // Capped before narrowing: a plain cast would turn 256 into 0, which is off.
        uint8_t value = static_cast<uint8_t>(message.value > 255 ? 255 : message.value);
        switch (message.kind) {
        case MessageKind::backlight:
            // Each request to light it starts the 30 seconds anew.
            s.backlight_until_ns = value == 0 ? 0 : uptime_ns() + BACKLIGHT_TIMEOUT_NS;
            break;
        case MessageKind::led_red:
            set_led(s, value, s.led[1], s.led[2]);
            break;
        case MessageKind::led_green:
            set_led(s, s.led[0], value, s.led[2]);
            break;
        case MessageKind::led_blue:
            set_led(s, s.led[0], s.led[1], value);
            break;
        case MessageKind::delay:
            break;
        }
    }
    std::lock_guard lock(s.mutex);
    set_led(s, 0, 0, 0);
    ++s.counters.played;
}

void player_loop() {
    set_thread_name("notification");
    Service& s = service();
    while (true) {
        const NotificationSequence* sequence;
        // Called without the lock, which the condition takes itself.
        sched::wait_until(s.changed, sched::NEVER, [&] {
            std::lock_guard lock(s.mutex);
            return s.stopping || (!s.queue.empty() && !s.held);
        });
        {
            std::unique_lock lock(s.mutex);
            // Stopping wins over waiting work: sequences still queued are not played.
            if (s.stopping) {
                return;
            }
            sequence = s.queue.front();
            s.queue.pop_front();
            // Set under the same lock as the pop, or wait_idle could see an empty queue and report
            // idle before the sequence had played.
            s.playing = true;
        }
        play(s, sequence);
        {
            std::lock_guard lock(s.mutex);
            s.playing = false;
        }
        s.changed.notify_all();
    }
}

} // namespace

void service_reset() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    s.queue.clear();
    s.stopping = false;
    s.held = false;
    s.counters = Counters{};
    s.led[0] = s.led[1] = s.led[2] = 0;
    s.history.clear();
    s.lit_ever = false;
    s.backlight_until_ns = 0;
    s.last_flash = LedState{};
}

void service_start() {
    Service& s = service();
    // Clears stopping before the thread starts; left over from an earlier stop, it would make the
    // new player return at once.
    service_reset();
    s.player.start("notification", player_loop);
    record_register("notification", &s.record);
}

void service_stop() {
    record_unregister("notification");
    stop_player(service());
}

LedState led_shown(uint64_t hold_ns) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    bool dark = s.led[0] == 0 && s.led[1] == 0 && s.led[2] == 0;
    if (!dark) {
        return {uptime_ns(), s.led[0], s.led[1], s.led[2]};
    }
    // The hold runs from when the colour was set, not from when it went dark. With a 150 ms hold,
    // a 10 ms flash still shows at 100 ms and is gone at 200 ms.
    if (s.lit_ever && uptime_ns() - s.last_flash.since_ns < hold_ns) {
        return s.last_flash;
    }
    return LedState{};
}

Counters counters() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

std::vector<LedChange> led_history() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return s.history;
}

bool backlight_on() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return uptime_ns() < s.backlight_until_ns;
}

// While the player is held with something queued, this condition cannot come true.
bool wait_idle(uint32_t timeout_ms) {
    Service& s = service();
    return sched::wait_until(s.changed, sched::deadline_after_ms(timeout_ms, false), [&] {
        std::lock_guard lock(s.mutex);
        return s.queue.empty() && !s.playing;
    });
}

void hold_player(bool held) {
    Service& s = service();
    {
        std::lock_guard lock(s.mutex);
        s.held = held;
    }
    // Wakes the player to test its condition again, or a released queue could sit unplayed.
    s.changed.notify_all();
}

} // namespace sim::notification

extern "C" void notification_message(NotificationApp* app, const NotificationSequence* sequence) {
    auto& s = sim::notification::service();
    if (sim::in_interrupt()) {
        sim::halt("notification_message: called in interrupt context");
    }
    if (app != &s.record) {
        sim::halt("notification_message: not the notification record");
    }
    if (sequence == nullptr) {
        sim::halt("notification_message: no sequence");
    }
    // Comes before the lock is taken, as the mutex must not be held across a switch point.
    sim::sched::point();
    {
        std::lock_guard lock(s.mutex);
        ++s.counters.queued;
        s.queue.push_back(sequence);
    }
    s.changed.notify_all();
}
