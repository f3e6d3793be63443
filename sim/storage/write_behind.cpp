// The storage folder's writes behind (see write_behind.h). A few files at a time are held, each
// in a fixed slot that the signal cleanup can write out without allocating: `written` moves on
// after each write, and both counts go back to 0 once all is out. A file that finds no slot
// free is written through, as every file was before. A table of the holders that are on (the
// one thing a signal handler can reach) lets the exit cleanup find their slots.
#include "sim/storage/write_behind.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/host/exit_cleanup.h"

namespace sim::storage {
namespace {

constexpr int SLOTS = 4;
// Large enough that a file written a byte at a time costs the host one write per many
// thousand bytes.
constexpr size_t SLOT_BYTES = 16384;
// More holders on at once than this is more devices than any run or test makes.
constexpr size_t MAX_HOLDERS = 16;

struct Slot {
    std::atomic<int> fd{-1};
    uint8_t bytes[SLOT_BYTES];
    std::atomic<size_t> size{0};
    std::atomic<size_t> written{0};
};

} // namespace

struct WriteBehind::State {
    Slot slots[SLOTS];
    std::mutex mutex; // guards the slots against each other's writers and flushes
    std::atomic<bool> on{false};
    std::function<void(const std::string&)> failed;
};

namespace {

using State = WriteBehind::State;

std::array<std::atomic<State*>, MAX_HOLDERS> holders_on{};

// Writes the bytes whole; a failure is the folder's (a full disk), named at the run's end.
void write_out(State& s, int fd, const uint8_t* data, size_t size, std::atomic<size_t>* done) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (s.failed) {
                s.failed(std::string("the storage folder: a write failed: ") +
                         (n < 0 ? std::strerror(errno) : "nothing written"));
            }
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
void empty_slot(State& s, Slot& slot) {
    size_t size = slot.size.load();
    if (size > 0) {
        write_out(s, slot.fd.load(), slot.bytes, size, &slot.written);
    }
    slot.size.store(0);
    slot.written.store(0);
}

Slot* find(State& s, int fd) {
    for (Slot& slot : s.slots) {
        if (slot.fd.load() == fd) {
            return &slot;
        }
    }
    return nullptr;
}

// On every way out: what each slot holds and has not written, in one write each.
void flush_on_signal() {
    for (auto& holder : holders_on) {
        State* s = holder.load();
        if (s == nullptr) {
            continue;
        }
        for (Slot& slot : s->slots) {
            int fd = slot.fd.load();
            size_t size = slot.size.load();
            size_t written = slot.written.load();
            if (fd >= 0 && written < size) {
                ssize_t ignored = ::write(fd, slot.bytes + written, size - written);
                (void)ignored;
            }
        }
    }
}

} // namespace

WriteBehind::WriteBehind(std::function<void(const std::string&)> failed)
    : state_(std::make_unique<State>()) {
    state_->failed = std::move(failed);
}

WriteBehind::~WriteBehind() {
    stop();
}

void WriteBehind::start() {
    State* s = state_.get();
    for (auto& holder : holders_on) {
        State* none = nullptr;
        if (holder.load() == s || holder.compare_exchange_strong(none, s)) {
            // A holder that finds no place in the table still holds: only a signal's way out
            // would miss its bytes.
            break;
        }
    }
    s->on.store(true);
    add_exit_cleanup(flush_on_signal);
}

void WriteBehind::stop() {
    flush_all();
    state_->on.store(false);
    for (auto& holder : holders_on) {
        State* expected = state_.get();
        holder.compare_exchange_strong(expected, nullptr);
    }
}

bool WriteBehind::write(int fd, const void* data, size_t size) {
    State& s = *state_;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard lock(s.mutex);
    Slot* slot = s.on.load() ? find(s, fd) : nullptr;
    if (slot == nullptr && s.on.load()) {
        slot = find(s, -1);
        if (slot != nullptr) {
            slot->fd.store(fd);
        }
    }
    if (slot == nullptr) {
        write_out(s, fd, bytes, size, nullptr);
        return false;
    }
    size_t at = slot->size.load();
    if (at + size > SLOT_BYTES) {
        empty_slot(s, *slot);
        at = 0;
    }
    if (size > SLOT_BYTES) {
        write_out(s, fd, bytes, size, nullptr);
        return false;
    }
    std::memcpy(slot->bytes + at, bytes, size);
    slot->size.store(at + size);
    return at == 0;
}

void WriteBehind::flush(int fd) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (Slot* slot = find(s, fd); slot != nullptr && fd >= 0) {
        empty_slot(s, *slot);
        slot->fd.store(-1);
    }
}

void WriteBehind::flush_all() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    for (Slot& slot : s.slots) {
        if (slot.fd.load() >= 0) {
            empty_slot(s, slot);
        }
    }
}

} // namespace sim::storage
