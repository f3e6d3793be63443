// The observer bus as a part of the device (see observers.h).
#include "sim/core/observers.h"

#include "sim/core/device_object.h"

namespace sim {

Observers& observers() {
    return device_part<Observers>();
}

} // namespace sim
