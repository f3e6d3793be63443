// Vellano's entry function and input callback: builds the records, starts timing pins C1 (X)
// and C0 (Y), shows the tilt screen full-screen, redraws after every key event until a short
// press of Back, then releases everything in an order that keeps each record alive for as long
// as a callback can reach it.
#include "accel.h"

namespace {

const char* const TAG = "vellano_app";
constexpr uint32_t QUEUE_LENGTH = 8;
// How long input_callback waits on a full queue before it looks whether the loop has ended.
constexpr uint32_t PUT_RETRY_TICKS = 10;

PulseChannel* channel_alloc(const GpioPin* pin) {
    PulseChannel* channel = static_cast<PulseChannel*>(malloc(sizeof(PulseChannel)));
    channel->pin = pin;
    channel->rise_ticks = 0;
    channel->fall_ticks = 0;
    channel->hold = false;
    channel->duty_percent = 0.0f;
    return channel;
}

// Both edges, no pull resistor, highest speed; from here on the pin's edges are timed.
void channel_start(PulseChannel* channel) {
    furi_hal_gpio_init(channel->pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO,
                       GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(channel->pin, pulse_callback, channel);
}

bool is_short_back(const AccelEvent& event) {
    return event.kind == ACCEL_EVENT_KEY && event.input.key == INPUT_KEY_BACK &&
           event.input.type == INPUT_TYPE_SHORT;
}

} // namespace

// While the loop runs, an event waits for room as long as it takes, so none is lost. Once the
// loop has ended nobody makes room: a put without end would hold the GUI thread in this
// callback, and tear-down waits for the callback before it frees the queue. So the wait comes
// in short rounds, and the events behind the exit are dropped.
extern "C" void input_callback(InputEvent* input, void* context) {
    AccelApp* app = static_cast<AccelApp*>(context);
    AccelEvent event;
    event.kind = ACCEL_EVENT_KEY;
    event.input = *input;
    while (!std::atomic_ref<bool>(app->exiting).load(std::memory_order_seq_cst)) {
        if (furi_message_queue_put(app->queue, &event, PUT_RETRY_TICKS) == FURI_STATUS_OK) {
            return;
        }
    }
}

extern "C" int32_t vellano_app(void* argument) {
    (void)argument;

    AccelApp* app = static_cast<AccelApp*>(malloc(sizeof(AccelApp)));
    AccelModel* model = static_cast<AccelModel*>(malloc(sizeof(AccelModel)));
    app->model = model;
    model->text = furi_string_alloc();
    model->x = channel_alloc(&gpio_ext_pc1);
    model->y = channel_alloc(&gpio_ext_pc0);
    app->queue = furi_message_queue_alloc(QUEUE_LENGTH, static_cast<uint32_t>(sizeof(AccelEvent)));
    app->exiting = false;

    channel_start(model->x);
    channel_start(model->y);

    ViewPort* view_port = view_port_alloc();
    view_port_draw_callback_set(view_port, render_callback, app);
    view_port_input_callback_set(view_port, input_callback, app);
    Gui* gui = static_cast<Gui*>(furi_record_open("gui"));
    gui_add_view_port(gui, view_port, GUI_LAYER_FULLSCREEN);

    AccelEvent event;
    bool exiting = false;
    while (!exiting) {
        if (furi_message_queue_get(app->queue, &event, FURI_WAIT_FOREVER) != FURI_STATUS_OK) {
            break;
        }
        furi_log_print_format(FURI_LOG_LEVEL_TRACE, TAG, "Got event type: %d",
                              static_cast<int>(event.kind));
        if (is_short_back(event)) {
            furi_log_print_format(FURI_LOG_LEVEL_INFO, TAG, "Short-Back pressed. Exiting program.");
            exiting = true;
        }
        view_port_update(view_port);
    }
    std::atomic_ref<bool>(app->exiting).store(true, std::memory_order_seq_cst);

    // Interrupt callbacks go before the channels they reach, the view port before the queue,
    // the text and the records its callbacks reach.
    furi_hal_gpio_remove_int_callback(model->y->pin);
    furi_hal_gpio_remove_int_callback(model->x->pin);
    view_port_enabled_set(view_port, false);
    gui_remove_view_port(gui, view_port);
    view_port_free(view_port);
    furi_record_close("gui");
    furi_message_queue_free(app->queue);
    furi_string_free(model->text);
    free(model->x);
    free(model->y);
    free(model);
    free(app);
    return 0;
}
