/* A message queue passed where a string is expected. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    FuriMessageQueue* queue = furi_message_queue_alloc(1, 4);
    furi_string_push_back((FuriString*)queue, 'x');
    return 0;
}
