// The screen sink: the host port through which the screen's frames leave the device. The GUI
// service hands each frame it draws to the sink the host lent it; the host's painters (the
// terminal picture, sim/render/terminal_screen.h) implement it and depend on this header and
// the pixels' type alone, never on the device.
#pragma once

#include <cstdint>

#include "sim/render/bitmap.h"

namespace sim {

class ScreenSink {
  public:
    virtual ~ScreenSink() = default;
    // A new frame, numbered from 1 in drawing order. Called on the GUI's thread right after
    // the frame is drawn, so it must not wait on the device; also once as the sink is lent,
    // with the frame drawn last, which may then come after a newer one: keep the newest.
    virtual void frame(uint32_t number, const Bitmap& pixels) = 0;
};

} // namespace sim
