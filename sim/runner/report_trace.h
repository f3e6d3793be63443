// The HTML report's raw trace: the recorded wires as a value-change dump beside the page (the
// same signals as --trace: C0, C1, UART0_RX, UART0_TX), for a logic analyser program, since the
// page itself only draws what a reader can see.
#pragma once

#include <string>

#include "sim/runner/report_data.h"

namespace sim::report {

// Writes the dump to path whole (beside it, then renamed). Returns "" or the error.
std::string write_raw_trace(const std::string& path, const Record& record);

} // namespace sim::report
