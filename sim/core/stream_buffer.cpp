// Firmware byte stream buffers: a bounded ring of bytes between one writer and one reader,
// either of which may run in the simulated interrupt context (with timeout 0). Waits are on
// the core.
#include <vector>

#include "platform/furi.h"
#include "sim/core/firmware_wait.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"

// Send appends bytes behind the unread ones and receive takes them from head, so count alone tells
// a full ring from an empty one. Both sides wait on the one list, changed, and notify it after
// moving bytes, which lets a full writer and a waiting reader wake each other. The ring keeps the
// size given at allocation.
struct FuriStreamBuffer {
    std::vector<uint8_t> ring;
    size_t trigger_level = 1;
    size_t head = 0; // next byte to read
    size_t count = 0;
    sim::sched::WaitList changed;
};

extern "C" FuriStreamBuffer* furi_stream_buffer_alloc(size_t size, size_t trigger_level) {
    if (size == 0) {
        sim::halt("furi_stream_buffer_alloc: zero size");
    }
    auto* buffer = new FuriStreamBuffer;
    buffer->ring.resize(size);
    // With a level of 0 the reader's wait would be satisfied by an empty ring, so 0 becomes 1.
    buffer->trigger_level = trigger_level == 0 ? 1 : trigger_level;
    sim::audit_acquire("stream buffer", buffer, "stream buffer not freed");
    return buffer;
}

extern "C" void furi_stream_buffer_free(FuriStreamBuffer* buffer) {
    // The audit is asked before the delete, so a second free halts without touching the memory.
    if (!sim::audit_release("stream buffer", buffer)) {
        sim::halt("furi_stream_buffer_free: not a live stream buffer");
    }
    delete buffer;
}

extern "C" size_t furi_stream_buffer_send(FuriStreamBuffer* buffer, const void* data, size_t length,
                                          uint32_t timeout) {
    size_t size = buffer->ring.size();
    // One free byte ends the wait, not room for the whole length, so callers must check the
    // returned count for a partial send.
    if (!sim::firmware_wait("furi_stream_buffer_send", buffer->changed, timeout,
                            [&] { return buffer->count < size || length == 0; })) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t accepted = 0;
    while (accepted < length && buffer->count < size) {
        // With size 8, head 6 and count 3, slots 6, 7 and 0 are unread and the next byte goes to
        // (6 + 3) % 8 = 1.
        buffer->ring[(buffer->head + buffer->count) % size] = bytes[accepted];
        ++buffer->count;
        ++accepted;
    }
    buffer->changed.notify_all();
    return accepted;
}

extern "C" size_t furi_stream_buffer_receive(FuriStreamBuffer* buffer, void* data, size_t length,
                                             uint32_t timeout) {
    size_t size = buffer->ring.size();
    if (!sim::firmware_wait("furi_stream_buffer_receive", buffer->changed, timeout, [&] {
            return buffer->count >= buffer->trigger_level || length == 0;
        })) {
        // A timed-out reader still takes whatever arrived below the trigger level.
        if (buffer->count == 0) {
            return 0;
        }
    }
    auto* bytes = static_cast<uint8_t*>(data);
    size_t copied = 0;
    // The trigger level only gates the wait; once past it, the reader drains up to length bytes.
    while (copied < length && buffer->count > 0) {
        bytes[copied++] = buffer->ring[buffer->head];
        buffer->head = (buffer->head + 1) % size;
        --buffer->count;
    }
    buffer->changed.notify_all();
    return copied;
}
