// The receive path: the UART interrupt hands each byte to the stream buffer and wakes the
// worker, which drains the buffer in chunks of RX_CHUNK bytes. Each chunk is echoed whole, then
// applied to the screen model under one hold of the model lock; each burst ends with one
// notification and one redraw request.
#include "echo_app.h"

#include "echo_model.h"

extern "C" const NotificationSequence sequence_notification = {
    &message_display_backlight_on,
    &message_green_255,
    &message_delay_10,
    nullptr,
};

extern "C" void uart_echo_on_irq_cb(UartIrqEvent event, uint8_t data, void* context) {
    if (event != UART_IRQ_EVENT_RXNE) {
        return;
    }
    EchoApp* app = static_cast<EchoApp*>(context);
    // The byte is in the buffer before the flag is up, so a woken worker always finds it. A
    // full buffer loses the byte; the flag is raised all the same.
    furi_stream_buffer_send(app->rx_buffer, &data, 1, FURI_NO_WAIT);
    furi_thread_flags_set(furi_thread_get_id(app->worker), WORKER_FLAG_RX);
}

namespace {

// Reads chunks until the buffer is empty; returns once a read has found nothing.
void drain(EchoApp* app) {
    uint8_t chunk[RX_CHUNK];
    while (true) {
        size_t count = furi_stream_buffer_receive(app->rx_buffer, chunk, RX_CHUNK, FURI_NO_WAIT);
        if (count == 0) {
            return;
        }
        // Echo first: the bytes are on their way back before any of them is shown or written.
        furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, chunk, count);
        EchoScreenModel* model = static_cast<EchoScreenModel*>(view_get_model(app->view));
        for (size_t i = 0; i < count; ++i) {
            uart_echo_push_byte(model, chunk[i], app->file);
        }
        view_commit_model(app->view, false);
    }
}

} // namespace

extern "C" int32_t uart_echo_worker(void* context) {
    EchoApp* app = static_cast<EchoApp*>(context);
    while (true) {
        uint32_t events = furi_thread_flags_wait(WORKER_FLAGS_ALL, 0, FURI_WAIT_FOREVER);
        if ((events & FURI_FLAG_ERROR) != 0) {
            furi_crash(FURI_CRASH_CHECK_FAILED);
        }
        // Stop wins over bytes found by the same wait: those stay in the buffer, unhandled.
        if ((events & WORKER_FLAG_STOP) != 0) {
            return 0;
        }
        if ((events & WORKER_FLAG_RX) == 0) {
            continue;
        }
        drain(app);
        notification_message(app->notifications, &sequence_notification);
        view_get_model(app->view);
        view_commit_model(app->view, true);
    }
}
