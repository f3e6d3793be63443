// The interactive script player. Waits are served here rather than by the `wait` command, so
// that quitting does not sit out a long wait; every other line goes through the same dispatch as
// a headless run.
#include "sim/runner/script_player.h"

#include <chrono>

#include "sim/control.h"
#include "sim/device.h"
#include "sim/runner/parse.h"
#include "sim/runner/session.h"

namespace sim {

// Plays a script on a scheduler thread of its own: start stores the lines and launches play, which
// waits for the first frame and then runs them in order until one fails or stop is called. The
// lines and origin are set before the thread exists and are read by it without the lock. Progress,
// errors and the stop flag change while it runs, so mutex_ guards them for the front end's status
// calls.
void ScriptPlayer::start(std::vector<ScriptLine> lines, std::string origin, uint32_t timeout_ms,
                         std::function<void(const std::string&)> acted) {
    lines_ = std::move(lines);
    origin_ = std::move(origin);
    acted_ = std::move(acted);
    if (lines_.empty()) {
        return;
    }
    // The timeout is captured by value because start returns while the thread is still running.
    sched::call([&] { thread_.start("script", [this, timeout_ms] { play(timeout_ms); }); });
}

// Does nothing when no thread was started, which lets the destructor call it in every case.
void ScriptPlayer::stop() {
    if (!thread_.started()) {
        return;
    }
    sched::call([&] {
        {
            // The lock is released before the notification, since the waiter's condition in
            // wait_ns takes the same mutex.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_changed_.notify_all();
    });
    thread_.join();
}

// The condition is the flag and not the notification, so a stop that came before the wait began
// also ends it. It locks mutex_ itself, so the caller must not hold it.
bool ScriptPlayer::wait_ns(uint64_t ns) {
    return !sched::wait_until(stop_changed_, sched::now_ns() + ns, [&] {
        std::lock_guard lock(mutex_);
        return stopping_;
    });
}

void ScriptPlayer::play(uint32_t timeout_ms) {
    auto fail = [&](size_t index, const std::string& message) {
        std::string error = origin_ + ":" + std::to_string(lines_[index].number) + ": " + message;
        {
            std::lock_guard lock(mutex_);
            error_ = error;
            expectation_failed_ = lines_[index].words[0] == "expect";
            finished_ = true;
        }
        // The screen shows it until the next message; the log keeps it beside what led to it.
        log_line(2, "script", error);
    };
    if (!control::wait_first_frame(timeout_ms)) {
        fail(0, "the app drew no frame within " + std::to_string(timeout_ms) + " ms");
        return;
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            current_ = i;
        }
        const std::vector<std::string>& words = lines_[i].words;
        if (words[0] == "wait" && words.size() == 2) {
            uint64_t ns = 0;
            if (parse_ms_fraction(words[1], 3600000, ns).empty()) {
                if (!wait_ns(ns)) {
                    return;
                }
                continue;
            }
        }
        const std::string& name = words[0];
        bool looks =
            name == "frame" || name == "screen" || name == "screenshot" || name == "expect";
        if (acted_ && !looks) {
            acted_(line_text(lines_[i]));
        }
        std::string out;
        std::string error = run_command(words, out, lines_[i].quoted);
        // The terminal is the screen's; what a command prints is kept in the log instead.
        size_t from = 0;
        while (from < out.size()) {
            size_t end = out.find('\n', from);
            if (end == std::string::npos) {
                end = out.size();
            }
            log_line(4, "script", out.substr(from, end - from));
            from = end + 1;
        }
        if (!error.empty()) {
            fail(i, error);
            return;
        }
    }
    std::lock_guard lock(mutex_);
    current_ = lines_.size();
    finished_ = true;
}

std::string ScriptPlayer::status() const {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) {
        return "";
    }
    // Tested before finished_, because a failure sets both. Past these two tests current_ is a
    // valid index; after the last line it equals lines_.size().
    if (!error_.empty()) {
        return "script failed";
    }
    if (finished_) {
        return "script: done";
    }
    std::string words;
    for (const std::string& word : lines_[current_].words) {
        words += (words.empty() ? "" : " ") + word;
    }
    for (char& c : words) {
        // Quoted words are raw bytes: a control byte must not reach the terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '.';
        }
    }
    // Longer text is cut to 21 characters plus three dots, so it stays at 24. With current_ at 2
    // of 7 lines the result starts "script 3/7: ".
    if (words.size() > 24) {
        words = words.substr(0, 21) + "...";
    }
    return "script " + std::to_string(current_ + 1) + "/" + std::to_string(lines_.size()) + ": " +
           words;
}

std::string ScriptPlayer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool ScriptPlayer::expectation_failed() const {
    std::lock_guard lock(mutex_);
    return expectation_failed_;
}

} // namespace sim
