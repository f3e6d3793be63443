// The thread that waits for the ending signals (see ending_signals.h). The first signal of a
// started run that is still running goes to the runner's end on a thread of its own; a signal
// before that, or one that comes while the run is ending, ends the process at once, as a plain
// handler would.
#include "sim/host/ending_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/core/device_object.h"
#include "sim/host/exit_cleanup.h"

namespace sim {
namespace {

constexpr int ENDING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The process's, not a device's: a signal is sent to the process, and the one thread that takes
// them serves the run the process makes.
std::atomic<SignalEnd> signal_end{nullptr};
std::atomic<bool> run_ending{false};
std::once_flag started;
sigset_t watched; // set once, before the thread that reads it starts

// The ending signals the process was not started with ignored: one that is (nohup's SIGHUP, a
// shell's background job's SIGINT) stays as it was.
sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : ENDING) {
        struct sigaction now {};
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&set, number);
        }
    }
    return set;
}

void say_ending_now(int number) {
    char name[16];
    char line[128];
    int size =
        std::snprintf(line, sizeof line, "flipsim: %s: ending now, without finishing the outputs\n",
                      ending_signal_name(number, name));
    if (size > 0 && ::write(STDERR_FILENO, line, static_cast<size_t>(size)) < 0) {
        // Nothing is left to tell it to.
    }
}

void wait_loop() {
    const sigset_t set = watched;
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) {
            continue;
        }
        SignalEnd end = signal_end.load();
        if (end == nullptr) {
            end_by_signal(number);
        }
        if (!run_ending.exchange(true)) {
            std::thread(with_device([end, number] { end(number); })).detach();
            continue;
        }
        say_ending_now(number);
        end_by_signal(number);
    }
}

} // namespace

void watch_ending_signals() {
    std::call_once(started, [] {
        watched = ending_set();
        if (sigisemptyset(&watched) != 0) {
            return; // all four ignored: nothing to wait for
        }
        pthread_sigmask(SIG_BLOCK, &watched, nullptr);
        std::thread(with_device(wait_loop)).detach();
    });
}

void set_signal_end(SignalEnd end) {
    signal_end.store(end);
}

void run_is_ending() {
    run_ending.store(true);
}

const char* ending_signal_name(int number, char (&buffer)[16]) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        std::snprintf(buffer, sizeof buffer, "signal %d", number);
        return buffer;
    }
}

} // namespace sim
