/* A message queue that is NULL. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    uint32_t message;
    return furi_message_queue_get(NULL, &message, 0);
}
