// The Peripheral of each board line whose folder does not define one yet, made from its runner
// module alone: no reset of its own (a boot still sets its state as before) and no memory
// window. A folder that defines its own Peripheral, with its reset and window, takes its line
// out of here.
#include "sim/peripheral.h"

namespace sim {

extern const Module uart_module;
extern const Module storage_module;

extern const Peripheral uart_peripheral = {"uart", &uart_module, nullptr, {}};
extern const Peripheral storage_peripheral = {"storage", &storage_module, nullptr, {}};

} // namespace sim
