// The session recorder. Lines are flushed as they are written, so a run that ends abruptly
// still leaves a script up to its last action; nothing is written until the first of them, so
// a run refused before it leaves an existing file as it was.
#include "sim/runner/recorder.h"

#include <sys/stat.h>

#include <algorithm>

#include "sim/device.h"
#include "sim/gui/canvas.h"
#include "sim/runner/replay_header.h"

namespace sim {

// Turns actions from several threads into the timed lines of a replayable script, all under one
// mutex. Public calls lock it, and the helpers wait_since_last, flush_uart and start_clock_locked
// expect it held. UART bytes gather in uart_pending_ until time moves on or another line is due,
// so they land before whatever followed them. After open, file_ being non-null is what lets line,
// uart and note write.
std::string script_quote(const std::string& bytes) {
    // The frame notation's quoting is the script language's string syntax.
    return quote(bytes);
}

std::string Recorder::open(const std::string& path, const std::string& comment, uint32_t wait_ms) {
    std::lock_guard lock(mutex_);
    if (!out_.open(path, false, wait_ms).empty()) {
        out_.discard();
        return "cannot write the recording '" + path + "'";
    }
    file_ = out_.file();
    comment_ = comment;
    header_.clear();
    header_timeout_at_ = -1;
    begun_ = false;
    return "";
}

void Recorder::header(const std::string& lines) {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr && !begun_) {
        header_ = lines;
    }
}

void Recorder::begin_locked() {
    if (begun_) {
        return;
    }
    begun_ = true;
    if (std::string error = out_.begin(); !error.empty()) {
        output_failed("the recording: " + error);
    }
    std::fprintf(file_, "# %s\n", comment_.c_str());
    if (!header_.empty()) {
        std::fputs(header_.c_str(), file_);
        header_timeout_at_ = std::ftell(file_);
        std::fprintf(file_, "%lld\n", REPLAY_TIMEOUT_MAX_MS);
    }
    std::fflush(file_);
}

void Recorder::discard() {
    std::lock_guard lock(mutex_);
    file_ = nullptr;
    out_.discard();
}

void Recorder::use_clock(uint64_t (*clock)()) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
}

uint64_t Recorder::now_ns() const {
    if (clock_ != nullptr) {
        return clock_();
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool Recorder::recording() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

bool Recorder::clock_started() const {
    std::lock_guard lock(mutex_);
    return clock_started_;
}

void Recorder::start_clock() {
    std::lock_guard lock(mutex_);
    start_clock_locked();
}

void Recorder::start_clock_locked() {
    if (clock_started_) {
        return;
    }
    clock_started_ = true;
    started_ns_ = now_ns();
    last_ns_ = started_ns_;
}

long long Recorder::elapsed_ms_locked() const {
    if (!clock_started_) {
        return 0;
    }
    return static_cast<long long>((now_ns() - started_ns_) / 1000000u);
}

long long Recorder::elapsed_ms() const {
    std::lock_guard lock(mutex_);
    return elapsed_ms_locked();
}

long long Recorder::replay_timeout_ms() const {
    std::lock_guard lock(mutex_);
    return std::min(elapsed_ms_locked() + 5000, REPLAY_TIMEOUT_MAX_MS);
}

long long Recorder::wait_since_last() {
    start_clock_locked();
    uint64_t now = now_ns();
    auto ms = static_cast<long long>((now - last_ns_) / 1000000u);
    if (ms > 0) {
        flush_uart();
        std::fprintf(file_, "wait %lld\n", ms);
        // Rounding down keeps what is left over for the next wait, so waits do not drift.
        last_ns_ += static_cast<uint64_t>(ms) * 1000000u;
    }
    return ms;
}

void Recorder::flush_uart() {
    if (uart_pending_.empty()) {
        return;
    }
    std::fprintf(file_, "uart %s\n", script_quote(uart_pending_).c_str());
    std::fflush(file_);
    uart_pending_.clear();
}

void Recorder::line(const std::string& command) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    begin_locked();
    wait_since_last();
    flush_uart();
    std::fprintf(file_, "%s\n", command.c_str());
    std::fflush(file_);
}

void Recorder::uart(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    begin_locked();
    wait_since_last();
    uart_pending_ += bytes;
}

void Recorder::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    begin_locked();
    if (clock_started_) {
        wait_since_last();
    }
    flush_uart();
    std::fprintf(file_, "# %s\n", text.c_str());
    std::fflush(file_);
}

void Recorder::close() {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    begin_locked();
    flush_uart();
    // The header's timeout, now that the session's length is known: the same width, so
    // nothing after it moves (spaces end an options line harmlessly). Only a regular file can
    // be written back; a FIFO's reader keeps the longest.
    struct stat info;
    if (header_timeout_at_ >= 0 && ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode)) {
        long end = std::ftell(file_);
        std::string field =
            std::to_string(std::min(elapsed_ms_locked() + 5000, REPLAY_TIMEOUT_MAX_MS));
        field.resize(std::to_string(REPLAY_TIMEOUT_MAX_MS).size(), ' ');
        if (end >= 0 && std::fseek(file_, header_timeout_at_, SEEK_SET) == 0) {
            std::fputs(field.c_str(), file_);
            std::fseek(file_, end, SEEK_SET);
        }
        std::fflush(file_);
    }
    file_ = nullptr;
    if (std::string error = out_.close(); !error.empty()) {
        output_failed("the recording: " + error);
    }
}

} // namespace sim
