// A small app for the simulated firmware's own tests: a full-screen view port that shows the
// last key and a box, logs every event, and ends on a short Back. It uses the platform the way
// the real apps do (records, queue, view port), so the runner can be tested before them.
#include <atomic>

#include "platform/platform.h"

namespace {

struct DemoApp {
    FuriMessageQueue* queue;
    FuriString* text;
    uint32_t presses; // counted on the app thread, shown by the GUI thread
};

uint32_t presses_load(DemoApp* app) {
    return std::atomic_ref<uint32_t>(app->presses).load(std::memory_order_relaxed);
}

void demo_draw(Canvas* canvas, void* context) {
    auto* app = static_cast<DemoApp*>(context);
    canvas_set_font(canvas, FONT_PRIMARY);
    canvas_draw_str_aligned(canvas, 1, 1, ALIGN_LEFT, ALIGN_TOP, "Demo");
    furi_string_printf(app->text, "keys %lu", static_cast<unsigned long>(presses_load(app)));
    canvas_draw_str(canvas, 0, 30, furi_string_get_cstr(app->text));
    canvas_draw_box(canvas, 120, 56, 20, 20);
    canvas_draw_circle(canvas, 64, 32, 2);
}

void demo_input(InputEvent* event, void* context) {
    furi_message_queue_put(static_cast<FuriMessageQueue*>(context), event, FURI_WAIT_FOREVER);
}

} // namespace

extern "C" int32_t demo_app(void* argument) {
    (void)argument;
    auto* app = static_cast<DemoApp*>(malloc(sizeof(DemoApp)));
    app->queue = furi_message_queue_alloc(8, sizeof(InputEvent));
    app->text = furi_string_alloc();
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, demo_draw, app);
    view_port_input_callback_set(port, demo_input, app->queue);
    Gui* gui = static_cast<Gui*>(furi_record_open("gui"));
    gui_add_view_port(gui, port, GUI_LAYER_FULLSCREEN);
    InputEvent event;
    while (furi_message_queue_get(app->queue, &event, FURI_WAIT_FOREVER) == FURI_STATUS_OK) {
        furi_log_print_format(FURI_LOG_LEVEL_INFO, "demo", "key %u type %u", event.key, event.type);
        if (event.type == INPUT_TYPE_SHORT) {
            std::atomic_ref<uint32_t>(app->presses).fetch_add(1, std::memory_order_relaxed);
        }
        view_port_update(port);
        if (event.key == INPUT_KEY_BACK && event.type == INPUT_TYPE_SHORT) {
            break;
        }
    }
    view_port_enabled_set(port, false);
    gui_remove_view_port(gui, port);
    view_port_free(port);
    furi_record_close("gui");
    furi_string_free(app->text);
    furi_message_queue_free(app->queue);
    free(app);
    return 0;
}
