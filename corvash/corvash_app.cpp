// Corvash's entry function and its two small view callbacks. Set-up builds everything before
// the UART is taken from the console, so the receive callback always finds its buffer and its
// worker; tear-down hands the UART back (which ends the receive callbacks) before the worker is
// stopped, and joins the worker before anything it uses is released.
#include "echo_app.h"

#include "capture_file.h"
#include "echo_model.h"

namespace {

const char* const TAG = "CORVASH";
const char* const WORKER_NAME = "UsbUartWorker";
const char* const GUI_RECORD = "gui";
const char* const NOTIFICATION_RECORD = "notification";

void model_create_lines(View* view) {
    EchoScreenModel* model = static_cast<EchoScreenModel*>(view_get_model(view));
    model->line = 0;
    model->in_escape = false;
    // prev_char stays as the zero-filled model has it: a first CR or LF is a line break.
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        EchoLine* line = static_cast<EchoLine*>(malloc(sizeof(EchoLine)));
        model->lines[i] = line;
        line->text = furi_string_alloc();
    }
    view_commit_model(view, true);
}

void model_free_lines(View* view) {
    EchoScreenModel* model = static_cast<EchoScreenModel*>(view_get_model(view));
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        furi_string_free(model->lines[i]->text);
        free(model->lines[i]);
    }
    view_commit_model(view, true);
}

} // namespace

extern "C" bool uart_echo_view_input_callback(InputEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

extern "C" uint32_t uart_echo_exit(void* context) {
    (void)context;
    return VIEW_NONE;
}

extern "C" int32_t corvash_app(void* argument) {
    (void)argument;
    furi_log_print_format(FURI_LOG_LEVEL_DEBUG, TAG, "corvash_app");
    EchoApp* app = static_cast<EchoApp*>(malloc(sizeof(EchoApp)));
    app->file = open_file();
    app->rx_buffer = furi_stream_buffer_alloc(RX_BUFFER_SIZE, 1);
    app->gui = static_cast<Gui*>(furi_record_open(GUI_RECORD));
    app->notifications = static_cast<NotificationApp*>(furi_record_open(NOTIFICATION_RECORD));

    app->dispatcher = view_dispatcher_alloc();
    view_dispatcher_enable_queue(app->dispatcher);
    view_dispatcher_attach_to_gui(app->dispatcher, app->gui, VIEW_DISPATCHER_TYPE_FULLSCREEN);

    app->view = view_alloc();
    view_set_draw_callback(app->view, uart_echo_view_draw_callback);
    view_set_input_callback(app->view, uart_echo_view_input_callback);
    view_allocate_model(app->view, VIEW_MODEL_TYPE_LOCKING, sizeof(EchoScreenModel));
    // The six lines exist before the view joins the dispatcher: every drawing finds them.
    model_create_lines(app->view);
    view_set_previous_callback(app->view, uart_echo_exit);
    view_dispatcher_add_view(app->dispatcher, CAPTURE_VIEW_ID, app->view);
    view_dispatcher_switch_to_view(app->dispatcher, CAPTURE_VIEW_ID);

    app->worker = furi_thread_alloc_ex(WORKER_NAME, WORKER_STACK_SIZE, uart_echo_worker, app);
    furi_thread_start(app->worker);

    furi_hal_console_disable();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, CAPTURE_BAUD);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, uart_echo_on_irq_cb, app);

    view_dispatcher_run(app->dispatcher);

    // From here no byte reaches the receive callback, so the worker's last drain is its last.
    furi_hal_console_enable();
    furi_thread_flags_set(furi_thread_get_id(app->worker), WORKER_FLAG_STOP);
    furi_thread_join(app->worker);
    furi_thread_free(app->worker);

    // Out of the dispatcher first, so no drawing reads a line being freed.
    view_dispatcher_remove_view(app->dispatcher, CAPTURE_VIEW_ID);
    model_free_lines(app->view);
    view_free(app->view);
    view_dispatcher_free(app->dispatcher);

    furi_record_close(GUI_RECORD);
    furi_record_close(NOTIFICATION_RECORD);
    furi_stream_buffer_free(app->rx_buffer);
    close_file(app->file);
    free(app);
    return 0;
}
