// What must be undone on every way out of the runner's process: a normal exit, quick_exit (the
// halt and the runner's own early exits) and the signals a user or a system sends to end a
// program (SIGINT, SIGTERM, SIGHUP, SIGQUIT). The terminal's mode and the --uart-link link
// register here, so that neither is left behind, whatever ends the run.
//
// Process-wide by nature, not a device's: a signal or an exit ends the whole process, and the
// handlers that run then can only reach state that does not hang off a device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

// A cleanup step. It may run inside a signal handler, so it may only do async-signal-safe
// work (write, unlink, tcsetattr, ...) on data prepared beforehand, and must be safe to run
// twice.
using ExitCleanup = void (*)();

// Registers a step (at most a handful; registering one twice keeps one). The first call also
// installs the exit handlers and the signal handlers.
void add_exit_cleanup(ExitCleanup cleanup);
// Unregisters a step once what it undoes is gone.
void remove_exit_cleanup(ExitCleanup cleanup);

// Ends the process with quick_exit (so the steps run), once: a second thread that calls it
// waits for the first one's exit. After exit_by_signal, it ends the process by that signal
// instead.
[[noreturn]] void exit_once(int status);

// Makes exit_once end the process by the signal (its default action, after the steps) in place
// of its status, so that the parent sees the run end by the signal it was sent.
void exit_by_signal(int number);

// Runs the steps and ends the process by the signal at once.
[[noreturn]] void end_by_signal(int number);

// While it lives, a guard that prints "flipsim: <message>" and calls exit_once(status) once ms
// have passed: for the work of a run that has already ended (its outputs), which must not keep
// the process alive. Its end stands the guard down.
class EndingGuard {
  public:
    EndingGuard(int status, uint32_t ms, std::string message);
    ~EndingGuard();
    EndingGuard(const EndingGuard&) = delete;
    EndingGuard& operator=(const EndingGuard&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watch_;
};

} // namespace sim
