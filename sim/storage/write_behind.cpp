// The storage folder's writes behind (see write_behind.h). A few files at a time are held, each
// in a fixed slot that the signal cleanup can write out without allocating: `written` moves on
// after each write, and both counts go back to 0 once all is out. A file that finds no slot
// free is written through, as every file was before.
#include "sim/storage/write_behind.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/host/exit_cleanup.h"

namespace sim::storage {
namespace {

constexpr int SLOTS = 4;
// Large enough that a file written a byte at a time costs the host one write per many
// thousand bytes.
constexpr size_t SLOT_BYTES = 16384;

struct Slot {
    std::atomic<int> fd{-1};
    uint8_t bytes[SLOT_BYTES];
    std::atomic<size_t> size{0};
    std::atomic<size_t> written{0};
};

Slot slots[SLOTS];
std::mutex mutex; // guards the slots against each other's writers and flushes
std::atomic<bool> on{false};

// Writes the bytes whole; a failure is the folder's (a full disk), named at the run's end.
void write_out(int fd, const uint8_t* data, size_t size, std::atomic<size_t>* done) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            output_failed(std::string("the storage folder: a write failed: ") +
                          (n < 0 ? std::strerror(errno) : "nothing written"));
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
        if (done != nullptr) {
            done->fetch_add(static_cast<size_t>(n));
        }
    }
}

// Writes out the slot's bytes; the mutex is held.
void empty_slot(Slot& slot) {
    size_t size = slot.size.load();
    if (size > 0) {
        write_out(slot.fd.load(), slot.bytes, size, &slot.written);
    }
    slot.size.store(0);
    slot.written.store(0);
}

Slot* find(int fd) {
    for (Slot& slot : slots) {
        if (slot.fd.load() == fd) {
            return &slot;
        }
    }
    return nullptr;
}

void flush_held() {
    behind_flush_all();
}

// On a signal: what each slot holds and has not written, in one write each.
void flush_on_signal() {
    for (Slot& slot : slots) {
        int fd = slot.fd.load();
        size_t size = slot.size.load();
        size_t written = slot.written.load();
        if (fd >= 0 && written < size) {
            ssize_t ignored = ::write(fd, slot.bytes + written, size - written);
            (void)ignored;
        }
    }
}

} // namespace

void behind_start() {
    on.store(true);
    sched::add_flush(flush_held);
    add_exit_cleanup(flush_on_signal);
}

void behind_stop() {
    behind_flush_all();
    on.store(false);
    sched::remove_flush(flush_held);
    remove_exit_cleanup(flush_on_signal);
}

void behind_write(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard lock(mutex);
    Slot* slot = on.load() ? find(fd) : nullptr;
    if (slot == nullptr && on.load()) {
        slot = find(-1);
        if (slot != nullptr) {
            slot->fd.store(fd);
        }
    }
    if (slot == nullptr) {
        write_out(fd, bytes, size, nullptr);
        return;
    }
    size_t at = slot->size.load();
    if (at + size > SLOT_BYTES) {
        empty_slot(*slot);
        at = 0;
    }
    if (size > SLOT_BYTES) {
        write_out(fd, bytes, size, nullptr);
        return;
    }
    std::memcpy(slot->bytes + at, bytes, size);
    slot->size.store(at + size);
    if (at == 0) {
        sched::output_held();
    }
}

void behind_flush(int fd) {
    std::lock_guard lock(mutex);
    if (Slot* slot = find(fd); slot != nullptr && fd >= 0) {
        empty_slot(*slot);
        slot->fd.store(-1);
    }
}

void behind_flush_all() {
    std::lock_guard lock(mutex);
    for (Slot& slot : slots) {
        if (slot.fd.load() >= 0) {
            empty_slot(slot);
        }
    }
}

} // namespace sim::storage
