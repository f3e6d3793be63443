// The terminal picture's runner option: --render mono|colour. It has nothing to start or stop;
// the interactive front end reads the mode when it begins to paint.
#include "sim/core/device_object.h"
#include "sim/module.h"
#include "sim/peripheral.h"
#include "sim/render/settings.h"

namespace sim {
namespace {

std::string apply_render(const char* value) {
    if (!parse_render_mode(value, render_mode())) {
        return "must be mono or colour, not '" + std::string(value) + "'";
    }
    return "";
}

const Option options[] = {
    {"--render", "mono|colour", "mono: the terminal's own colours; colour: the device's (default)",
     apply_render},
};

} // namespace

namespace {

// The device's --render setting.
struct RenderSetting {
    RenderMode mode = RenderMode::Colour;
};

} // namespace

RenderMode& render_mode() {
    return device_part<RenderSetting>().mode;
}

extern const Module render_module = {
    "render", options, {}, nullptr, nullptr, nullptr, nullptr,
};

// The screen: the GUI service draws its frames, which reach the host through the screen sink
// (sim/gui/screen_port.h); its module holds how the terminal shows them.
extern const Peripheral screen_peripheral = {"screen", &render_module, nullptr, {}};

} // namespace sim
