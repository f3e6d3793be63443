// A script played in an interactive run: as its own context on the device's core, so that the
// front end keeps painting and taking keys while the script's keys, waits and signals go to the
// device, its waits on the simulated clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core/scheduler.h"
#include "sim/runner/script.h"

namespace sim {

class ScriptPlayer {
  public:
    ScriptPlayer() = default;
    ScriptPlayer(const ScriptPlayer&) = delete;
    ScriptPlayer& operator=(const ScriptPlayer&) = delete;
    ~ScriptPlayer() { stop(); }

    // Plays the lines once the app has drawn its first frame (as a headless run does); origin
    // names the script in messages ("-e", the file). What commands print goes to the log.
    // acted (when given) hears each line that acts on the device (keys, signals, UART input:
    // not waits, dumps or expectations) as it starts, so that a recording holds them.
    void start(std::vector<ScriptLine> lines, std::string origin, uint32_t timeout_ms,
               std::function<void(const std::string&)> acted = {});
    // Cuts a wait short and joins the thread; the line being run finishes first.
    void stop();

    // "script: line 3 of 7: key ok", "script: done", "" when there is no script.
    std::string status() const;
    // "FILE:LINE: message" of the line that failed, "" while none has.
    std::string error() const;
    // True when the line that failed was an expectation that did not hold.
    bool expectation_failed() const;

  private:
    void play(uint32_t timeout_ms);
    bool wait_ns(uint64_t ns); // false when stopped

    std::vector<ScriptLine> lines_;
    std::string origin_;
    std::function<void(const std::string&)> acted_;
    sched::Thread thread_;
    mutable std::mutex mutex_;
    sched::WaitList stop_changed_;
    bool stopping_ = false;
    size_t current_ = 0; // index of the line running, lines_.size() when finished
    bool finished_ = false;
    std::string error_;
    bool expectation_failed_ = false;
};

} // namespace sim
