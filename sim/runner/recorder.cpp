// The session recorder. Lines are flushed as they are written, so a run that ends abruptly
// still leaves a script up to its last action.
#include "sim/runner/recorder.h"

#include "sim/device.h"
#include "sim/gui/canvas.h"

namespace sim {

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
    begun_ = false;
    return "";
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
    std::fflush(file_);
}

void Recorder::discard() {
    std::lock_guard lock(mutex_);
    file_ = nullptr;
    out_.discard();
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
    started_ = std::chrono::steady_clock::now();
    last_ = started_;
}

long long Recorder::elapsed_ms() const {
    std::lock_guard lock(mutex_);
    if (!clock_started_) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
}

long long Recorder::wait_since_last() {
    start_clock_locked();
    auto now = std::chrono::steady_clock::now();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    if (ms > 0) {
        flush_uart();
        std::fprintf(file_, "wait %lld\n", ms);
        // Rounding down keeps what is left over for the next wait, so waits do not drift.
        last_ += std::chrono::milliseconds(ms);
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
    file_ = nullptr;
    if (std::string error = out_.close(); !error.empty()) {
        output_failed("the recording: " + error);
    }
}

} // namespace sim
