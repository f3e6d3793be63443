/* A 16-byte block handed to a queue of 64-byte messages. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    FuriMessageQueue* queue = furi_message_queue_alloc(1, 64);
    char* block = malloc(16);
    return furi_message_queue_get(queue, block, 0);
}
