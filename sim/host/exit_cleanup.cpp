// Cleanup on exit and on the ending signals (see exit_cleanup.h), and the one exit of a run
// that has ended. After the steps ran, a signal takes its default action again and is raised
// anew, so the parent sees the process end by that signal, as it would without the handler;
// a run that a signal ended (ending_signals.h) ends the same way once its outputs are finished.
#include "sim/host/exit_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace sim {
namespace {

constexpr int STEPS = 8;
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Lock-free slots, read by the signal handler: the process's, since a signal ends the process
// whichever device it runs.
std::atomic<ExitCleanup> steps[STEPS];
std::once_flag installed;

void run_steps() {
    for (auto& step : steps) {
        if (ExitCleanup cleanup = step.load(); cleanup != nullptr) {
            cleanup();
        }
    }
}

// The signal's default action, in a thread that may have it blocked (the runner waits for the
// ending signals on a thread of its own, with them blocked everywhere else).
[[noreturn]] void raise_default(int number) {
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(number);
    // A signal whose default action does not end the process: its conventional status.
    _exit(128 + number);
}

void on_signal(int number) {
    run_steps();
    raise_default(number);
}

void install() {
    std::atexit(run_steps);
    std::at_quick_exit(run_steps);
    for (int number : SIGNALS) {
        std::signal(number, on_signal);
    }
}

} // namespace

void add_exit_cleanup(ExitCleanup cleanup) {
    std::call_once(installed, install);
    for (auto& step : steps) {
        if (step.load() == cleanup) {
            return;
        }
    }
    for (auto& step : steps) {
        ExitCleanup empty = nullptr;
        if (step.compare_exchange_strong(empty, cleanup)) {
            return;
        }
    }
}

void remove_exit_cleanup(ExitCleanup cleanup) {
    for (auto& step : steps) {
        ExitCleanup expected = cleanup;
        step.compare_exchange_strong(expected, nullptr);
    }
}

namespace {
// One exit per process, and the signal it ends by.
std::atomic<bool> exiting{false};
std::atomic<int> ending_signal{0};
} // namespace

void exit_by_signal(int number) {
    ending_signal.store(number);
}

[[noreturn]] void end_by_signal(int number) {
    run_steps();
    raise_default(number);
}

[[noreturn]] void exit_once(int status) {
    if (exiting.exchange(true)) {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
    }
    if (int number = ending_signal.load(); number != 0) {
        end_by_signal(number);
    }
    std::quick_exit(status);
}

EndingGuard::EndingGuard(int status, uint32_t ms, std::string message) {
    watch_ = std::thread([this, status, ms, message = std::move(message)] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) {
            return;
        }
        std::fprintf(stderr, "flipsim: %s\n", message.c_str());
        std::fflush(stderr);
        exit_once(status);
    });
}

EndingGuard::~EndingGuard() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    watch_.join();
}

} // namespace sim
