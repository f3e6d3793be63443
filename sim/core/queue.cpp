// Firmware message queues: fixed-size messages copied in and out, waiting with a timeout.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/furi.h"
#include "sim/device.h"

struct FuriMessageQueue {
    uint32_t capacity = 0;
    uint32_t message_size = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> messages;
};

namespace {

// Waits on the queue's condition up to timeout (ms ticks); false on timeout.
template <typename P>
bool wait_until(FuriMessageQueue* queue, std::unique_lock<std::mutex>& lock, uint32_t timeout,
                P ready) {
    if (timeout == FURI_WAIT_FOREVER) {
        queue->changed.wait(lock, ready);
        return true;
    }
    return queue->changed.wait_for(lock, std::chrono::milliseconds(timeout), ready);
}

} // namespace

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
    if (!sim::audit_release("message queue", queue)) {
        sim::halt("furi_message_queue_free: not a live queue");
    }
    delete queue;
}

extern "C" FuriStatus furi_message_queue_put(FuriMessageQueue* queue, const void* message,
                                             uint32_t timeout) {
    std::unique_lock lock(queue->mutex);
    auto has_room = [&] { return queue->messages.size() < queue->capacity; };
    if (!has_room() && timeout == 0) {
        return FURI_STATUS_ERROR_RESOURCE;
    }
    if (!wait_until(queue, lock, timeout, has_room)) {
        return FURI_STATUS_ERROR_TIMEOUT;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    queue->messages.emplace_back(bytes, bytes + queue->message_size);
    queue->changed.notify_all();
    return FURI_STATUS_OK;
}

extern "C" FuriStatus furi_message_queue_get(FuriMessageQueue* queue, void* message,
                                             uint32_t timeout) {
    std::unique_lock lock(queue->mutex);
    auto has_message = [&] { return !queue->messages.empty(); };
    if (!has_message() && timeout == 0) {
        return FURI_STATUS_ERROR_RESOURCE;
    }
    if (!wait_until(queue, lock, timeout, has_message)) {
        return FURI_STATUS_ERROR_TIMEOUT;
    }
    std::memcpy(message, queue->messages.front().data(), queue->message_size);
    queue->messages.pop_front();
    queue->changed.notify_all();
    return FURI_STATUS_OK;
}

uint32_t sim::queue_message_size(const FuriMessageQueue* queue) {
    return queue->message_size;
}
