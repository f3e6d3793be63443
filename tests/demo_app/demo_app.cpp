// A small app for the simulated firmware's own tests: a full-screen view port that shows the
// last key and a box, logs every event, and ends on a short Back. It uses the platform the way
// the real apps do (records, queue, view port), so the runner can be tested before them.
//
// Two keys make it misbehave as a faulty app would, for the runner's watchdog: a short Right
// installs an edge callback on pin C0 that never returns, a short Left a UART 0 receive
// callback that never returns.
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

// Never returns: stands for a handler stuck in a loop.
void stuck(void*) {
    static volatile uint32_t spins = 0;
    for (;;) {
        spins = spins + 1;
    }
}

void stuck_on_byte(UartIrqEvent, uint8_t, void* context) {
    stuck(context);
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
            if (event.key == INPUT_KEY_RIGHT) {
                furi_hal_gpio_init(&gpio_ext_pc0, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                                   GPIO_SPEED_VERY_HIGH);
                furi_hal_gpio_add_int_callback(&gpio_ext_pc0, stuck, nullptr);
            }
            if (event.key == INPUT_KEY_LEFT) {
                furi_hal_console_disable();
                furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, stuck_on_byte, nullptr);
            }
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
