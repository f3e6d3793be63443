// The colours the simulated screen is shown in, shared by the PNG and terminal renderers:
// black ink on the amber backlight of the device's LCD.
#pragma once

#include <cstdint>

namespace sim {

struct Rgb {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

constexpr Rgb screen_background{0xFF, 0x82, 0x00};
constexpr Rgb screen_ink{0x00, 0x00, 0x00};

} // namespace sim
