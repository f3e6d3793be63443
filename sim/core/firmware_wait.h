// The wait of the firmware's blocking calls that take a timeout in milliseconds (a message queue's
// put and get, a stream buffer's send and receive): a switch point, then a wait on the core until
// the call can go on or its time is up.
#pragma once

#include <cstdint>
#include <string>

#include "platform/furi.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"

namespace sim {

// True once ready() holds, false when `timeout` ms (0: at once; FURI_WAIT_FOREVER: never) pass
// first. A wait in interrupt context halts the device naming `function`, as the firmware's
// check does; a poll (timeout 0) is allowed there.
template <typename Ready>
bool firmware_wait(const char* function, sched::WaitList& changed, uint32_t timeout, Ready ready) {
    if (timeout != 0 && in_interrupt()) {
        halt(std::string(function) + ": a timeout in interrupt context");
    }
    sched::enter();
    sched::point();
    if (ready()) {
        return true;
    }
    if (timeout == 0) {
        return false;
    }
    uint64_t deadline = sched::deadline_after_ms(timeout, timeout == FURI_WAIT_FOREVER);
    return sched::wait_until(changed, deadline, ready);
}

} // namespace sim
