// App code for the device-end tests, built as the apps are (no exceptions, so no landing pads,
// only unwind tables): a halt below its frame must still unwind through it to where the
// context started.
#include "platform/platform.h"

extern "C" int32_t open_a_record_nobody_registers(void* argument) {
    (void)argument;
    void* service = furi_record_open("nothing");
    return service != nullptr ? 1 : 2;
}
