// The nap and the stop of a device's helper thread (sim::DeviceThread): a nap waits on the host's
// clock, so it lives on the host side, apart from the device library that waits only on the
// device's own clock.
#include "sim/core/device_object.h"

namespace sim {

bool DeviceThread::nap(std::chrono::nanoseconds interval) {
    std::unique_lock lock(nap_mutex_);
    return woken_.wait_for(lock, interval, [this] { return stopping.load(); });
}

void DeviceThread::stop() {
    {
        // Under the nap's lock, so that a nap about to begin sees it and one under way wakes.
        std::lock_guard lock(nap_mutex_);
        stopping = true;
    }
    woken_.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

} // namespace sim
