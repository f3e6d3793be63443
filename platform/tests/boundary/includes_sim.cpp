// Compiled the way an app is compiled, this must fail: an app sees only the platform contract,
// so the simulated firmware's headers are not found.
#include "sim/device.h"

int boundary_fixture() {
    return 0;
}
