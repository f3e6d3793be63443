// The simulated device as one object: every piece of state the firmware, the peripherals and
// the package runner keep for a run lives in a part of its Device, and nowhere else.
//
// A part is any default-constructible type. part<T>() makes it on first use inside that device
// and the Device destroys its parts in the reverse order of their making, so a part may use
// parts made before it from its destructor. Code reaches its part through current_device(),
// which every host thread the device starts inherits; a thread the device did not start (a
// test's own, the runner's main thread) names its device with a DeviceScope, or gets a device
// of its own on first use.
//
// A device ends once (sim/device.h, end_run): from then on every wait in it throws DeviceEnded,
// so each of its contexts unwinds to where it started and the Device can be destroyed with
// nothing of it left running. A part that starts something of its own stops it in a
// `void stop()` member: the Device calls every part's stop, newest first, before it destroys
// any part.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace sim {

namespace detail {
// The next free part index (one per part type, handed out once, the first time a type is
// used anywhere in the process).
size_t next_part_index();
template <typename T> size_t part_index() {
    static const size_t index = next_part_index();
    return index;
}
} // namespace detail

// How a device ended: the status and the message of its first end_run (status 0 and "" for a
// device that was destroyed without one).
struct DeviceResult {
    int status = 0;
    std::string message;
};

// Thrown through every context of a device that has ended, from its waits and switch points up
// to where the context started (a simulated thread's body, an interrupt or a host command, a
// test's own device thread), which catches it. It passes through app frames too: they are built
// without exceptions but keep their unwind tables. Not a std::exception, so that sim code that
// catches those leaves it alone; what ended the device is in its result.
struct DeviceEnded {};

class Device {
  public:
    // More part types than this is a build mistake; next_part_index() stops the process.
    static constexpr size_t MAX_PARTS = 128;

    Device() = default;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // This device's T, made on first use (from any of its threads). The made part's path is
    // a load and a branch, inlined where it is used; making it is out of line.
    template <typename T> T& part() {
        size_t index = detail::part_index<T>();
        if (void* made = slots_[index].load(std::memory_order_acquire); made != nullptr)
            [[likely]] {
            return *static_cast<T*>(made);
        }
        return make_part<T>(index);
    }

    // The part if it was made, nullptr otherwise (for an ending that must not make one).
    template <typename T> T* part_if_made() {
        return static_cast<T*>(slots_[detail::part_index<T>()].load(std::memory_order_acquire));
    }

    // The ending, as end_run drives it. begin_ending records the result and is true for the
    // first caller only; that caller runs the ending's hooks and then finish_ending, from which
    // on ended() holds. A later caller waits in wait_ended until then.
    bool begin_ending(int status, const std::string& message);
    void finish_ending();
    void wait_ended();
    bool ending() const;
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // The result once the ending has begun; status 0 and "" before.
    DeviceResult result() const;

  private:
    template <typename T> [[gnu::noinline]] T& make_part(size_t index) {
        void (*stop)(void*) = nullptr;
        if constexpr (requires(T & t) { t.stop(); }) {
            stop = [](void* made) { static_cast<T*>(made)->stop(); };
        }
        return *static_cast<T*>(make(
            index, [] { return static_cast<void*>(new T); },
            [](void* made) { delete static_cast<T*>(made); }, stop));
    }

    struct Made {
        void* part;
        void (*destroy)(void*);
        void (*stop)(void*); // nullptr for a part with no stop()
    };

    void* make(size_t index, void* (*create)(), void (*destroy)(void*), void (*stop)(void*));

    std::array<std::atomic<void*>, MAX_PARTS> slots_{};
    // Guards making: a part's constructor may use other parts, so it is recursive.
    std::recursive_mutex making_;
    std::vector<Made> made_; // in the order made

    mutable std::mutex ending_mutex_;
    std::condition_variable ended_changed_;
    bool ending_ = false;
    std::atomic<bool> ended_{false};
    DeviceResult result_;
};

// The calling thread's device. A thread with none gets a device of its own here. Out of line
// on purpose: a fiber may resume on another host thread of its device, and a thread_local's
// address that an inlined read let the compiler keep across the switch would be the old
// thread's.
Device& current_device();
// The same without making one: nullptr on a thread with no device.
Device* current_device_if_any();

// Shorthand for current_device().part<T>().
template <typename T> T& device_part() {
    return current_device().part<T>();
}

class DeviceScope;

// `body` wrapped to run with the calling thread's device as its own: what a host thread that
// works on the device's behalf runs (std::thread(with_device(loop), ...)).
template <typename F> auto with_device(F body);

// Makes `device` the calling thread's device for the guard's life (the runner's main thread,
// a test, a host thread a peripheral starts on the device's behalf).
class DeviceScope {
  public:
    explicit DeviceScope(Device& device);
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

  private:
    Device* previous_;
};

template <typename F> auto with_device(F body) {
    return [&device = current_device(), body = std::move(body)](auto&&... args) mutable {
        DeviceScope scope(device);
        return body(std::forward<decltype(args)>(args)...);
    };
}

// A host thread a part runs for its device (a watchdog, a reader): its loop naps between its
// looks, and a stop wakes the nap at once, so that a run's end never waits out a nap. A part
// that derives from it is stopped and joined with the device's stop, before any part goes,
// since the thread may use any of them.
struct DeviceThread {
    std::thread thread;
    std::atomic<bool> stopping{false};

    DeviceThread() = default;
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;
    ~DeviceThread() { stop(); }
    // Sleeps for `interval` or until stop(), whichever comes first; true once stopping. (Host
    // time: both are defined on the host side, sim/host/helper_thread.cpp.)
    bool nap(std::chrono::nanoseconds interval);
    void stop();

  private:
    std::mutex nap_mutex_;
    std::condition_variable woken_;
};

} // namespace sim
