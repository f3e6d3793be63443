// Firmware message queues: fixed-size messages copied in and out, waiting on the core with a
// timeout. In interrupt context only the calls that do not wait (timeout 0) are allowed.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/furi.h"
#include "sim/core/firmware_wait.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"

// Messages pass through a deque in the order they were put, each held as its own copy of
// message_size bytes. Putters waiting for room and getters waiting for a message share one wait
// list, and each put or get that succeeds wakes that whole list. The audit calls track a queue
// from its alloc to its free.
struct FuriMessageQueue {
    uint32_t capacity = 0;
    uint32_t message_size = 0;
    sim::sched::WaitList changed;
    std::deque<std::vector<uint8_t>> messages;
};

extern "C" FuriMessageQueue* furi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    if (msg_count == 0 || msg_size == 0) {
        sim::halt("furi_message_queue_alloc: zero count or size");
    }
    auto* queue = new FuriMessageQueue;
    queue->capacity = msg_count;
    queue->message_size = msg_size;
    sim::audit_acquire("message queue", queue, "message queue not freed");
    return queue;
}

extern "C" void furi_message_queue_free(FuriMessageQueue* queue) {
    // Checked before the delete, so a pointer the audit does not hold as live halts instead of
    // being freed.
    if (!sim::audit_release("message queue", queue)) {
        sim::halt("furi_message_queue_free: not a live queue");
    }
    delete queue;
}

extern "C" FuriStatus furi_message_queue_put(FuriMessageQueue* queue, const void* message,
                                             uint32_t timeout) {
    // With capacity 2 and two messages held, 2 < 2 is false, so a third put waits for a get.
    auto has_room = [&] { return queue->messages.size() < queue->capacity; };
    if (!sim::firmware_wait("furi_message_queue_put", queue->changed, timeout, has_room)) {
        return timeout == 0 ? FURI_STATUS_ERROR_RESOURCE : FURI_STATUS_ERROR_TIMEOUT;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    // Reads message_size bytes from the caller's buffer, which can be reused once this returns.
    queue->messages.emplace_back(bytes, bytes + queue->message_size);
    // Waking only one waiter could pick another putter and leave a getter asleep.
    queue->changed.notify_all();
    return FURI_STATUS_OK;
}

extern "C" FuriStatus furi_message_queue_get(FuriMessageQueue* queue, void* message,
                                             uint32_t timeout) {
    auto has_message = [&] { return !queue->messages.empty(); };
    if (!sim::firmware_wait("furi_message_queue_get", queue->changed, timeout, has_message)) {
        return timeout == 0 ? FURI_STATUS_ERROR_RESOURCE : FURI_STATUS_ERROR_TIMEOUT;
    }
    // Copied out before the pop, which destroys the stored bytes.
    std::memcpy(message, queue->messages.front().data(), queue->message_size);
    queue->messages.pop_front();
    queue->changed.notify_all();
    return FURI_STATUS_OK;
}

uint32_t sim::queue_message_size(const FuriMessageQueue* queue) {
    return queue->message_size;
}
