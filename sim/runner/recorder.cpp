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

std::string Recorder::open(const std::string& path, const std::string& comment) {
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            return "cannot write the recording '" + path + "'";
        }
    }
    note(comment);
    return "";
}

bool Recorder::recording() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

bool Recorder::clock_started() const {
    std::lock_guard lock(mutex_);
    return clock_started_;
}

void Recorder::check_written() {
    if (!failed_ && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) {
        failed_ = true;
        output_failed("cannot write the recording '" + path_ + "'");
    }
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
    check_written();
    uart_pending_.clear();
}

void Recorder::line(const std::string& command) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    wait_since_last();
    flush_uart();
    std::fprintf(file_, "%s\n", command.c_str());
    check_written();
}

void Recorder::uart(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    wait_since_last();
    uart_pending_ += bytes;
}

void Recorder::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    if (clock_started_) {
        wait_since_last();
    }
    flush_uart();
    std::fprintf(file_, "# %s\n", text.c_str());
    check_written();
}

void Recorder::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void Recorder::close_locked() {
    if (file_ == nullptr) {
        return;
    }
    flush_uart();
    check_written();
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        output_failed("cannot write the recording '" + path_ + "'");
    }
    file_ = nullptr;
}

} // namespace sim
