// The Device's parts and each host thread's current device (see device_object.h).
#include "sim/core/device_object.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

namespace {

thread_local Device* current = nullptr;

// The device a thread made for itself on first use. It is never destroyed: threads it started
// may still use it as the process ends.
thread_local Device* own = nullptr;

} // namespace

size_t detail::next_part_index() {
    static std::atomic<size_t> next{0};
    size_t index = next.fetch_add(1);
    if (index >= Device::MAX_PARTS) {
        std::fprintf(stderr, "flipsim: more than %zu kinds of device state\n", Device::MAX_PARTS);
        std::abort();
    }
    return index;
}

Device::~Device() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        it->second(it->first);
    }
}

void* Device::make(size_t index, void* (*create)(), void (*destroy)(void*)) {
    std::lock_guard lock(making_);
    if (void* made = slots_[index].load(std::memory_order_acquire); made != nullptr) {
        return made;
    }
    void* made = create();
    made_.emplace_back(made, destroy);
    slots_[index].store(made, std::memory_order_release);
    return made;
}

Device& current_device() {
    if (current == nullptr) {
        if (own == nullptr) {
            own = new Device;
        }
        current = own;
    }
    return *current;
}

Device* current_device_if_any() {
    return current;
}

DeviceScope::DeviceScope(Device& device) : previous_(current) {
    current = &device;
}

DeviceScope::~DeviceScope() {
    current = previous_;
}

} // namespace sim
