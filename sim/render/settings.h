// How the interactive front end shows the screen, as the command line set it (--render).
#pragma once

#include "sim/render/painter.h"

namespace sim {

RenderMode& render_mode();

} // namespace sim
