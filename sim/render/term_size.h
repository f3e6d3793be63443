// The size of the terminal on a file descriptor, asked each time it is needed, so that a resize
// shows at the next paint without a signal handler.
#pragma once

#include "sim/render/painter.h"

namespace sim {

// The terminal's columns and rows; nothing when fd is not a terminal or reports no size.
std::optional<TermSize> terminal_size(int fd);

} // namespace sim
