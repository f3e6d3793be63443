// The HTML report's drawings of a run over time, as inline SVG: the timeline (the pins' and
// UART 0's levels, the UART bytes as text, keys, log lines, script lines and frames) and
// Vellano's duty-cycle plot. Both are drawn at a scale fit for reading (a few pixels a
// millisecond for a short run, 0.1 for a long one) and summarise what is denser than a pixel,
// so their size follows the run's length, not its traffic.
#pragma once

#include <string>

#include "sim/runner/report_data.h"

namespace sim::report {

// The timeline of the record; links to its frames go to "#<id>-frame-...".
std::string timeline_svg(const Record& record, const std::string& id);

// The duty cycle of C1 (X) and C0 (Y) over time, one point per complete period, averaged per
// pixel; "" when neither pin carried a whole period.
std::string duty_svg(const Record& record);

// The id of the frame a script line looked at: "<id>-frame-line-12", "<id>-frame-last".
std::string frame_id(const std::string& id, int line);

} // namespace sim::report
