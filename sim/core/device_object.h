// The simulated device as one object: every piece of state the firmware, the peripherals and
// the package runner keep for a run lives in a part of its Device, and nowhere else.
//
// A part is any default-constructible type. part<T>() makes it on first use inside that device
// and the Device destroys its parts in the reverse order of their making, so a part may use
// parts made before it from its destructor. Code reaches its part through current_device(),
// which every host thread the device starts inherits; a thread the device did not start (a
// test's own, the runner's main thread) names its device with a DeviceScope, or gets a device
// of its own on first use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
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

class Device {
  public:
    // More part types than this is a build mistake; next_part_index() stops the process.
    static constexpr size_t MAX_PARTS = 128;

    Device() = default;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // This device's T, made on first use (from any of its threads).
    template <typename T> T& part() {
        size_t index = detail::part_index<T>();
        if (void* made = slots_[index].load(std::memory_order_acquire); made != nullptr) {
            return *static_cast<T*>(made);
        }
        return *static_cast<T*>(make(
            index, [] { return static_cast<void*>(new T); },
            [](void* made) { delete static_cast<T*>(made); }));
    }

    // The part if it was made, nullptr otherwise (for an ending that must not make one).
    template <typename T> T* part_if_made() {
        return static_cast<T*>(slots_[detail::part_index<T>()].load(std::memory_order_acquire));
    }

  private:
    void* make(size_t index, void* (*create)(), void (*destroy)(void*));

    std::array<std::atomic<void*>, MAX_PARTS> slots_{};
    // Guards making: a part's constructor may use other parts, so it is recursive.
    std::recursive_mutex making_;
    std::vector<std::pair<void*, void (*)(void*)>> made_; // in the order made
};

// The calling thread's device. A thread with none gets a device of its own here.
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

} // namespace sim
