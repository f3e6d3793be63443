/* A thread that writes deep into the app thread's stack through a pointer, far below anything
 * the app thread's own frames reach: that is not the app thread's stack use. The app then
 * shows an empty screen until a key comes. */
#include "platform/platform.h"

static int32_t scribble(void* context) {
    volatile char* below = (volatile char*)context - 1700;
    for (int i = 0; i < 64; ++i) {
        below[i] = (char)i;
    }
    return 0;
}

static void draw(Canvas* canvas, void* context) {
    (void)context;
    canvas_clear(canvas);
}

static void input(InputEvent* event, void* context) {
    furi_message_queue_put((FuriMessageQueue*)context, event, 0);
}

int32_t hostile_app(void* p) {
    (void)p;
    volatile char mark = 1;
    FuriThread* thread = furi_thread_alloc_ex("Scribbler", 1024, scribble, (void*)&mark);
    furi_thread_start(thread);
    furi_thread_join(thread);
    furi_thread_free(thread);

    FuriMessageQueue* queue = furi_message_queue_alloc(4, sizeof(InputEvent));
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, draw, NULL);
    view_port_input_callback_set(port, input, queue);
    Gui* gui = furi_record_open("gui");
    gui_add_view_port(gui, port, GUI_LAYER_FULLSCREEN);
    InputEvent event;
    furi_message_queue_get(queue, &event, FURI_WAIT_FOREVER);
    gui_remove_view_port(gui, port);
    view_port_free(port);
    furi_record_close("gui");
    furi_message_queue_free(queue);
    return mark - 1;
}
