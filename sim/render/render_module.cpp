// The terminal picture's runner option: --render mono|colour. It has nothing to start or stop;
// the interactive front end reads the mode when it begins to paint.
#include "sim/module.h"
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

RenderMode& render_mode() {
    static RenderMode mode = RenderMode::Colour;
    return mode;
}

extern const Module render_module = {
    "render", options, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace sim
