// The Device's parts and each host thread's current device (see device_object.h).
#include "sim/core/device_object.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

namespace {

constinit thread_local Device* tl_current = nullptr;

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
    // The parts' stops and destructors run as this device's code: what they reach through
    // current_device() is this device's.
    DeviceScope scope(*this);
    // A device destroyed without an ending ends here, so that whatever still waits in it
    // unwinds instead of waiting for ever.
    finish_ending();
    // Everything that runs stops before any part goes: the core's contexts may still use any
    // part as they unwind. A stop may make a part of its own; it is stopped too.
    // The list is copied out of the lock: a context that unwinds meanwhile may make a part.
    for (size_t done = 0;;) {
        std::vector<Made> batch;
        {
            std::lock_guard lock(making_);
            if (done == made_.size()) {
                break;
            }
            batch.assign(made_.begin() + static_cast<std::ptrdiff_t>(done), made_.end());
            done = made_.size();
        }
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            if (it->stop != nullptr) {
                it->stop(it->part);
            }
        }
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        it->destroy(it->part);
    }
}

void* Device::make(size_t index, void* (*create)(), void (*destroy)(void*), void (*stop)(void*)) {
    std::lock_guard lock(making_);
    if (void* made = slots_[index].load(std::memory_order_acquire); made != nullptr) {
        return made;
    }
    void* made = create();
    made_.push_back({made, destroy, stop});
    slots_[index].store(made, std::memory_order_release);
    return made;
}

bool Device::begin_ending(int status, const std::string& message) {
    std::lock_guard lock(ending_mutex_);
    if (ending_) {
        return false;
    }
    ending_ = true;
    result_ = {status, message};
    return true;
}

void Device::finish_ending() {
    {
        std::lock_guard lock(ending_mutex_);
        ending_ = true;
        ended_.store(true, std::memory_order_release);
    }
    ended_changed_.notify_all();
}

void Device::wait_ended() {
    std::unique_lock lock(ending_mutex_);
    ended_changed_.wait(lock, [this] { return ended_.load(); });
}

bool Device::ending() const {
    std::lock_guard lock(ending_mutex_);
    return ending_;
}

DeviceResult Device::result() const {
    std::lock_guard lock(ending_mutex_);
    return result_;
}

[[gnu::noinline]] Device& current_device() {
    __asm__ volatile("" ::: "memory");
    if (tl_current == nullptr) [[unlikely]] {
        if (own == nullptr) {
            own = new Device;
        }
        tl_current = own;
    }
    return *tl_current;
}

Device* current_device_if_any() {
    return tl_current;
}

DeviceScope::DeviceScope(Device& device) : previous_(tl_current) {
    tl_current = &device;
}

DeviceScope::~DeviceScope() {
    tl_current = previous_;
}

} // namespace sim
