// A device on a host thread of its own, for a test that runs a device which may halt: the
// halt is the device's result, read here, instead of the end of the test's process.
#pragma once

#include <functional>

#include "sim/core/device_object.h"

namespace sim {

// Makes a new Device, runs body on a new host thread with it as the thread's device, and
// returns its result once body has returned or unwound with DeviceEnded and the Device has
// been destroyed (so nothing it started still runs).
DeviceResult run_device(const std::function<void()>& body);

} // namespace sim
