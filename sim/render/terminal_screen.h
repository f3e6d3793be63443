// The screen as the interactive front end shows it: a screen sink that keeps the newest frame
// for the front end's next paint (sim/render/painter.h), and says whether one came since.
#pragma once

#include <atomic>
#include <mutex>

#include "sim/gui/screen_port.h"

namespace sim {

class TerminalScreen : public ScreenSink {
  public:
    void frame(uint32_t number, const Bitmap& pixels) override;
    // The newest frame's pixels (clear before the first).
    Bitmap pixels() const;
    // True once after each new frame, and after touch(): the picture needs painting.
    bool take_dirty() { return dirty_.exchange(false); }
    // Something else changed what is painted: paint again even without a new frame.
    void touch() { dirty_ = true; }

  private:
    mutable std::mutex mutex_;
    uint32_t number_ = 0;
    Bitmap pixels_;
    std::atomic<bool> dirty_ = true;
};

} // namespace sim
