// Corvash's only screen: the six model lines as text in the small font, top to bottom, and a
// 2-pixel-wide box as the cursor right after the text of the current line. Only reads the model;
// the platform holds the model lock for the whole call.
#include "echo_app.h"

#include "echo_model.h"

extern "C" void uart_echo_view_draw_callback(Canvas* canvas, void* model) {
    const EchoScreenModel* screen = static_cast<const EchoScreenModel*>(model);
    canvas_clear(canvas);
    canvas_set_color(canvas, COLOR_BLACK);
    canvas_set_font(canvas, FONT_KEYBOARD);
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        // Coordinates are 8-bit: each value is passed modulo 256, as the conversions below do.
        unsigned height = canvas_current_font_height(canvas);
        unsigned pitch = height - 1u;
        const char* text = furi_string_get_cstr(screen->lines[i]->text);
        canvas_draw_str(canvas, 0, static_cast<uint8_t>((i + 1u) * pitch), text);
        if (i != screen->line) {
            continue;
        }
        unsigned width = canvas_string_width(canvas, text);
        canvas_draw_box(canvas, static_cast<uint8_t>(width), static_cast<uint8_t>(i * pitch + 2u),
                        2, static_cast<uint8_t>(height - 2u));
    }
}
