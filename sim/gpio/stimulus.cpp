// The stimulus thread and the signals it plays onto the pins.
//
// Each pin has one signal and at most one pending event (a period start, a falling edge or a
// dump change) at a device tick; the thread takes the earliest, waits on the host clock until
// it is due, plays it and schedules the pin's next one. Commands change signals under the same
// lock, so an edge is never played from a signal that a command has already replaced.
#include "sim/gpio/stimulus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "sim/device.h"
#include "sim/trace/trace.h"

namespace sim::gpio {
namespace {

constexpr uint64_t WAIT_SLICE_NS = 100'000'000;

enum class Kind { Idle, Pwm, Replay };
enum class Event { PeriodStart, Fall, Change };

struct Signal {
    Kind kind = Kind::Idle;
    double duty = 0; // as asked, for the status line
    uint64_t period = DEFAULT_PERIOD_TICKS;
    uint64_t high = 0;
    bool pending = false;
    uint64_t pending_period = 0;
    uint64_t pending_high = 0;
    uint64_t period_start = 0;
    Trace trace;
    size_t next_change = 0;
    uint64_t origin = 0;
    bool scheduled = false;
    uint64_t due = 0;
    Event event = Event::PeriodStart;
};

struct Stimulus {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    Signal signals[PIN_COUNT];
    bool tilted = false;
    double tilt_x = 0;
    double tilt_y = 0;
    uint64_t latency = 0;
    uint64_t jitter = 0;
    std::mt19937_64 random{0x5eedu};
    uint64_t last_reading = 0;
};

Stimulus& stimulus() {
    static Stimulus instance;
    return instance;
}

uint64_t high_ticks(double duty, uint64_t period) {
    return static_cast<uint64_t>(std::llround(duty / 100.0 * static_cast<double>(period)));
}

// Caller holds the lock. The counter reading of an interrupt for an edge at `ticks`.
uint32_t reading_for(Stimulus& s, uint64_t ticks) {
    uint64_t delay = s.latency;
    if (s.jitter != 0) {
        delay += std::uniform_int_distribution<uint64_t>(0, s.jitter)(s.random);
    }
    // Held at the end of time: an edge there must not read as one from the start.
    uint64_t at = ticks > UINT64_MAX - delay ? UINT64_MAX : ticks + delay;
    // One core runs one interrupt after another, so readings never go back.
    at = std::max(at, s.last_reading);
    s.last_reading = at;
    return counter_at(at);
}

// Caller holds the lock.
void play_level(Stimulus& s, int pin, bool high, uint64_t ticks) {
    trace::pin_level(pin, high, ticks_to_ns(ticks));
    drive(pin, high, reading_for(s, ticks));
}

// A dump's change time from its origin, held at the end of time rather than wrapped to the past.
uint64_t change_due(const Signal& signal, size_t index) {
    uint64_t ticks = signal.trace[index].ticks;
    return ticks > UINT64_MAX - signal.origin ? UINT64_MAX : signal.origin + ticks;
}

void schedule(Signal& signal, Event event, uint64_t due) {
    signal.scheduled = true;
    signal.event = event;
    signal.due = due;
}

// Caller holds the lock. Plays the pin's due event and schedules the next.
void play(Stimulus& s, int pin) {
    Signal& signal = s.signals[pin];
    uint64_t due = signal.due;
    signal.scheduled = false;
    switch (signal.event) {
    case Event::PeriodStart:
        if (signal.pending) {
            signal.period = signal.pending_period;
            signal.high = signal.pending_high;
            signal.pending = false;
        }
        signal.period_start = due;
        play_level(s, pin, signal.high > 0, due);
        if (signal.high > 0 && signal.high < signal.period) {
            schedule(signal, Event::Fall, due + signal.high);
        } else {
            schedule(signal, Event::PeriodStart, due + signal.period);
        }
        return;
    case Event::Fall:
        play_level(s, pin, false, due);
        schedule(signal, Event::PeriodStart, signal.period_start + signal.period);
        return;
    case Event::Change:
        play_level(s, pin, signal.trace[signal.next_change].high, due);
        if (++signal.next_change < signal.trace.size()) {
            schedule(signal, Event::Change, change_due(signal, signal.next_change));
        }
        return;
    }
}

// Caller holds the lock. The pin with the earliest event, -1 when none is scheduled.
int earliest(const Stimulus& s) {
    int next = -1;
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        const Signal& signal = s.signals[pin];
        if (signal.scheduled && (next < 0 || signal.due < s.signals[next].due)) {
            next = pin;
        }
    }
    return next;
}

// Caller holds the lock. Plays every event due by `now` that the thread has not played yet (it
// may lag behind the host clock), so that a command takes effect at the moment it is given.
uint64_t catch_up(Stimulus& s) {
    uint64_t now = now_ticks();
    for (int next = earliest(s); next >= 0 && s.signals[next].due <= now; next = earliest(s)) {
        play(s, next);
    }
    return now;
}

void run() {
    set_thread_name("gpio");
    Stimulus& s = stimulus();
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        int next = earliest(s);
        if (next < 0) {
            s.changed.wait_for(lock, std::chrono::nanoseconds(WAIT_SLICE_NS));
            continue;
        }
        uint64_t due_ns = ticks_to_ns(s.signals[next].due);
        uint64_t now_ns = uptime_ns();
        if (due_ns > now_ns) {
            // In slices: a far deadline would overflow the clock arithmetic inside wait_for
            // (a negative wait, a spin), and the loop looks again after each slice anyway.
            s.changed.wait_for(lock,
                               std::chrono::nanoseconds(std::min(due_ns - now_ns, WAIT_SLICE_NS)));
            continue;
        }
        play(s, next);
    }
}

// Caller holds the lock and has caught up to `now`.
void set_pwm(Stimulus& s, int pin, double duty, uint64_t period, uint64_t now) {
    Signal& signal = s.signals[pin];
    signal.duty = duty;
    uint64_t high = high_ticks(duty, period);
    if (signal.kind == Kind::Pwm) {
        signal.pending = true;
        signal.pending_period = period;
        signal.pending_high = high;
        return;
    }
    signal = Signal{};
    signal.kind = Kind::Pwm;
    signal.duty = duty;
    signal.period = period;
    signal.high = high;
    schedule(signal, Event::PeriodStart, now);
}

// Caller holds the lock and has caught up to `now`.
void set_tilt(Stimulus& s, double x, double y, uint64_t now) {
    s.tilted = true;
    s.tilt_x = x;
    s.tilt_y = y;
    auto duty = [](double degrees) {
        return 50.0 + 12.5 * std::sin(degrees * std::numbers::pi / 180.0);
    };
    auto period = [&](int pin) {
        const Signal& signal = s.signals[pin];
        if (signal.kind != Kind::Pwm) {
            return DEFAULT_PERIOD_TICKS;
        }
        return signal.pending ? signal.pending_period : signal.period;
    };
    set_pwm(s, 1, duty(x), period(1), now);
    set_pwm(s, 0, duty(y), period(0), now);
}

} // namespace

void stimulus_start() {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    if (s.running) {
        return;
    }
    s.stopping = false;
    s.running = true;
    s.thread = std::thread(run);
}

void stimulus_stop() {
    Stimulus& s = stimulus();
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        s.changed.notify_all();
    }
    if (s.thread.joinable()) {
        s.thread.join();
    }
    std::lock_guard lock(s.mutex);
    for (Signal& signal : s.signals) {
        signal = Signal{};
    }
    s.running = false;
    s.tilted = false;
    s.tilt_x = 0;
    s.tilt_y = 0;
    s.latency = 0;
    s.jitter = 0;
    s.random.seed(0x5eedu);
    s.last_reading = 0;
}

void stimulus_pwm(int pin, double duty, uint64_t period_ticks) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    set_pwm(s, pin, duty, period_ticks, catch_up(s));
    s.changed.notify_all();
}

void stimulus_tilt(double x_degrees, double y_degrees) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    set_tilt(s, x_degrees, y_degrees, catch_up(s));
    s.changed.notify_all();
}

void stimulus_tilt_by(double dx_degrees, double dy_degrees) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    double x = s.tilted ? s.tilt_x : 0.0;
    double y = s.tilted ? s.tilt_y : 0.0;
    set_tilt(s, std::clamp(x + dx_degrees, -90.0, 90.0), std::clamp(y + dy_degrees, -90.0, 90.0),
             catch_up(s));
    s.changed.notify_all();
}

bool stimulus_tilt_now(double& x_degrees, double& y_degrees) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    x_degrees = s.tilted ? s.tilt_x : 0.0;
    y_degrees = s.tilted ? s.tilt_y : 0.0;
    return s.tilted;
}

void stimulus_replay(const PinTraces& traces) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    uint64_t origin = catch_up(s);
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        Signal& signal = s.signals[pin];
        signal = Signal{};
        signal.kind = Kind::Replay;
        signal.trace = traces[static_cast<size_t>(pin)];
        signal.origin = origin;
        if (!signal.trace.empty()) {
            schedule(signal, Event::Change, change_due(signal, 0));
        }
    }
    s.changed.notify_all();
}

void stimulus_idle(int pin) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    uint64_t now = catch_up(s);
    s.signals[pin] = Signal{};
    play_level(s, pin, false, now);
    s.changed.notify_all();
}

void stimulus_set_latency(uint64_t latency_ticks, uint64_t jitter_ticks) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.latency = latency_ticks;
    s.jitter = jitter_ticks;
}

double stimulus_duty(int pin) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    return s.signals[pin].kind == Kind::Pwm ? s.signals[pin].duty : -1.0;
}

std::string stimulus_status() {
    Stimulus& s = stimulus();
    // The status line must not wait for an edge's interrupt callback, which may never return
    // (the lock is held while it runs): it shows what it showed last instead.
    static std::mutex shown_mutex;
    static std::string shown;
    std::unique_lock lock(s.mutex, std::defer_lock);
    // A healthy edge is played in microseconds; 50 ms of trying tells a stuck one.
    for (int tries = 0; !lock.try_lock(); ++tries) {
        if (tries == 50) {
            std::lock_guard last(shown_mutex);
            return shown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string out;
    char text[64];
    if (s.tilted) {
        std::snprintf(text, sizeof text, "tilt X %+.0f Y %+.0f deg ", s.tilt_x, s.tilt_y);
        out += text;
    }
    for (int pin = 1; pin >= 0; --pin) {
        const Signal& signal = s.signals[pin];
        out += pin == 1 ? "C1 " : " C0 ";
        switch (signal.kind) {
        case Kind::Idle:
            out += "idle";
            break;
        case Kind::Pwm:
            std::snprintf(text, sizeof text, "%.2f%%", signal.duty);
            out += text;
            break;
        case Kind::Replay:
            out += signal.scheduled ? "vcd" : "vcd done";
            break;
        }
    }
    std::lock_guard last(shown_mutex);
    shown = out;
    return out;
}

} // namespace sim::gpio
