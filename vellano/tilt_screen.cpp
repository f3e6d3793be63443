// The tilt screen: the title naming the wiring, both duty cycles with three decimals, and a dot
// that follows the tilt (both axes at 50 % put it in the centre; 44 % to 56 % span the screen).
//
// Runs on the GUI thread while the edge handlers go on updating duty_percent from interrupt
// context; the hold flags keep the pair on the line of numbers from changing while it is taken.
#include "accel.h"

namespace {

// Truncates toward zero; negative and NaN give 0, anything above max gives max.
uint8_t screen_coordinate(float value, uint8_t max) {
    if (!(value >= 0.0f)) {
        return 0;
    }
    if (value >= static_cast<float>(max)) {
        return max;
    }
    return static_cast<uint8_t>(value);
}

} // namespace

extern "C" void render_callback(Canvas* canvas, void* context) {
    AccelApp* app = static_cast<AccelApp*>(context);
    AccelModel* model = app->model;

    canvas_set_font(canvas, FONT_PRIMARY);
    canvas_draw_str_aligned(canvas, 1, 1, ALIGN_LEFT, ALIGN_TOP, "Vellano  C1:X C0:Y");

    // The holds must be visible to the edge handlers before the duty values are read: a handler
    // that checks hold after the store must see it set, or the pair could change under us. A
    // release store would let the loads below move ahead of it (store-load reordering), so the
    // store and the loads are both sequentially consistent, which forbids exactly that.
    hold_store(model->x, true);
    hold_store(model->y, true);
    float x_held = duty_load(model->x);
    float y_held = duty_load(model->y);
    furi_string_printf(model->text, "%0.3f  %0.3f", static_cast<double>(x_held),
                       static_cast<double>(y_held));
    hold_store(model->x, false);
    hold_store(model->y, false);

    canvas_draw_str_aligned(canvas, 30, 55, ALIGN_LEFT, ALIGN_TOP,
                            furi_string_get_cstr(model->text));

    // Read afresh without holds: the dot may show a newer measurement than the numbers.
    float x = duty_load(model->x);
    float y = duty_load(model->y);
    float column = ((50.0f - x) / 12.0f + 0.5f) * 128.0f;
    float row = ((y - 50.0f) / 12.0f + 0.5f) * 64.0f;
    canvas_draw_circle(canvas, screen_coordinate(column, 127), screen_coordinate(row, 63), 2);
}
