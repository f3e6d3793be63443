// Corvash's application record, the worker's flag bits and chunk size, the burst notification,
// and the callbacks the app hands to the firmware.
//
// Contexts: uart_echo_on_irq_cb runs in interrupt context, uart_echo_worker on the thread
// "UsbUartWorker", the draw callback on the GUI thread under the model lock, the input and
// previous callbacks on the thread of view_dispatcher_run (the app's thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/furi.h"
#include "platform/furi_hal.h"
#include "platform/gui.h"
#include "platform/notification.h"
#include "platform/storage.h"

// Set once by the application before the worker starts; only read afterwards.
struct EchoApp {
    Gui* gui;
    NotificationApp* notifications;
    ViewDispatcher* dispatcher;
    View* view; // its model is the EchoScreenModel, under the view's lock
    FuriThread* worker;
    FuriStreamBuffer* rx_buffer; // interrupt writes, worker reads
    File* file;                  // the capture file
};

constexpr uint32_t WORKER_FLAG_STOP = 1u << 1;
constexpr uint32_t WORKER_FLAG_RX = 1u << 2;
constexpr uint32_t WORKER_FLAGS_ALL = WORKER_FLAG_STOP | WORKER_FLAG_RX;
constexpr size_t RX_CHUNK = 64;

constexpr size_t RX_BUFFER_SIZE = 2048;
constexpr uint32_t WORKER_STACK_SIZE = 1024;
constexpr uint32_t CAPTURE_BAUD = 115200;
constexpr uint32_t CAPTURE_VIEW_ID = 0;

extern "C" {
// Backlight on, green LED at 255, 10 ms: played after every burst of input.
extern const NotificationSequence sequence_notification;

// UART receive callback, interrupt context; context is the EchoApp.
void uart_echo_on_irq_cb(UartIrqEvent event, uint8_t data, void* context);
// Body of the worker thread; context is the EchoApp. Returns 0 once stopped.
int32_t uart_echo_worker(void* context);
// Draw callback of the view, GUI thread, model lock held; model is the EchoScreenModel.
void uart_echo_view_draw_callback(Canvas* canvas, void* model);
// Input callback of the view: consumes nothing, so Back reaches the previous callback.
bool uart_echo_view_input_callback(InputEvent* event, void* context);
// Previous callback of the view: no next view, which ends the dispatcher's run.
uint32_t uart_echo_exit(void* context);
// The package's entry function; the argument is ignored and the result is always 0.
int32_t corvash_app(void* argument);
}
