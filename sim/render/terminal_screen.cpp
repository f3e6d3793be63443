// The front end's screen sink (see terminal_screen.h).
#include "sim/render/terminal_screen.h"

namespace sim {

void TerminalScreen::frame(uint32_t number, const Bitmap& pixels) {
    {
        std::lock_guard lock(mutex_);
        if (number < number_) {
            return; // an older frame, handed over as the sink was lent
        }
        number_ = number;
        pixels_ = pixels;
    }
    dirty_ = true;
}

Bitmap TerminalScreen::pixels() const {
    std::lock_guard lock(mutex_);
    return pixels_;
}

} // namespace sim
