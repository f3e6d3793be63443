// A device on a host thread of its own (see device_thread.h).
#include "sim/core/device_thread.h"

#include <thread>

namespace sim {

DeviceResult run_device(const std::function<void()>& body) {
    DeviceResult result;
    std::thread([&] {
        Device device;
        {
            DeviceScope scope(device);
            try {
                body();
            } catch (const DeviceEnded&) {
                // The device ended while body waited in it: its result says how.
            }
        }
        result = device.result();
        // The Device's destruction stops its contexts (this thread's too) and joins them.
    }).join();
    return result;
}

} // namespace sim
