// The signals the stimulus plays onto the pins, as interrupts on the core's timeline.
//
// Each pin has one signal, a stimulus source (sim/gpio/stimulus_port.h), and at most one pending
// event, the source's next change, on the timeline at that tick's time; playing it schedules
// the source's next one. Commands run on the core too, so an edge is never played from a signal
// that a command has already replaced. An edge that the pin interrupts on raises the pin's pending
// bit; its handler runs after the latency (and jitter), reading the counter and the pins then.
// Edges that come while the bit is raised are the same interrupt, as on the device.
//
// Events due at one instant: the core plays the signals' due edges before a command of that
// instant runs (a script's wait ends after them), and a command that replaces a pin's signal
// drops the old signal's events still due then. The new signal begins from the level the pin
// has: a level that would undo an edge the pin made at that same instant comes a tick later,
// so that no pulse of no width is ever played (no wire carries one; the app would time it as a
// period). A PWM signal's first period starts on the 125 ns grid, where a tick falls on a whole
// nanosecond, so that the trace's nanoseconds give back the duty cycle the app times in ticks.
#include "sim/gpio/stimulus.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/core/observers.h"
#include "sim/gpio/gpio_service.h"
#include "sim/gpio/sources.h"

namespace sim::gpio {
namespace {

enum class Kind { Idle, Pwm, Replay, Lent };

// A pin's signal: its source and the one change of it that is due next.
struct Signal {
    Kind kind = Kind::Idle;
    double duty = 0; // as asked, for the status line
    std::unique_ptr<StimulusSource> source;
    PwmSource* pwm = nullptr; // the source, when it is PWM (retuned in place)
    uint64_t origin = 0;      // the tick the source's changes count from
    bool scheduled = false;
    uint64_t due = 0;
    bool due_high = false;
    uint64_t timeline_id = 0; // the change's place on the core's timeline, 0 for none
};

struct Stimulus {
    std::mutex mutex; // commands and events both run on the core; this only orders them
    bool running = false;
    Signal signals[PIN_COUNT];
    uint64_t pending_id[PIN_COUNT] = {0, 0}; // a raised interrupt not yet handled
    bool tilted = false;
    double tilt_x = 0;
    double tilt_y = 0;
    uint64_t latency = 0;
    uint64_t jitter = 0;
    std::mt19937_64 random{DEFAULT_JITTER_SEED};
    uint64_t last_reading = 0;
    bool level[PIN_COUNT] = {false, false}; // as the stimulus last played it
    bool changed[PIN_COUNT] = {false, false};
    uint64_t changed_at[PIN_COUNT] = {0, 0}; // the tick of the pin's last played edge
};

// Ticks per 125 ns: the ticks on a whole nanosecond.
constexpr uint64_t GRID_TICKS = 8;

Stimulus& stimulus() {
    return device_part<Stimulus>();
}

// What the status line showed last, for when the stimulus's lock is taken.
struct ShownStatus {
    std::mutex mutex;
    std::string text;
};

// Caller holds the lock. The tick at which the handler of an edge at `ticks` runs.
uint64_t handler_tick(Stimulus& s, uint64_t ticks) {
    uint64_t delay = s.latency;
    if (s.jitter != 0) {
        delay += std::uniform_int_distribution<uint64_t>(0, s.jitter)(s.random);
    }
    // Held at the end of time: an edge there must not read as one from the start.
    uint64_t at = ticks > UINT64_MAX - delay ? UINT64_MAX : ticks + delay;
    // One core runs one interrupt after another, so readings never go back.
    at = std::max(at, s.last_reading);
    s.last_reading = at;
    return at;
}

void handle_pending(int pin, uint64_t at) {
    Stimulus& s = stimulus();
    {
        std::lock_guard lock(s.mutex);
        s.pending_id[pin] = 0;
    }
    interrupt(pin, counter_at(at));
}

// The tick's time to the nearest nanosecond, for the trace: off by at most half a nanosecond,
// and exact on the 125 ns grid.
uint64_t nearest_ns(uint64_t ticks) {
    return ticks / GRID_TICKS * 125 + (ticks % GRID_TICKS * 125 + GRID_TICKS / 2) / GRID_TICKS;
}

// Caller holds the lock.
void play_level(Stimulus& s, int pin, bool high, uint64_t ticks) {
    if (s.level[pin] != high) {
        s.level[pin] = high;
        s.changed[pin] = true;
        s.changed_at[pin] = ticks;
    }
    observers().pin_level.publish(pin, high, nearest_ns(ticks));
    if (s.latency == 0 && s.jitter == 0) {
        drive(pin, high, counter_at(handler_tick(s, ticks)));
        return;
    }
    if (!edge(pin, high) || s.pending_id[pin] != 0) {
        return;
    }
    uint64_t at = handler_tick(s, ticks);
    s.pending_id[pin] = sched::at(ticks_to_ns(at), [pin, at] { handle_pending(pin, at); });
}

// A change's tick from its signal's origin, held at the end of time rather than wrapped to the
// past.
uint64_t change_due(const Signal& signal, uint64_t ticks) {
    return ticks > UINT64_MAX - signal.origin ? UINT64_MAX : signal.origin + ticks;
}

void play_event(int pin);

void unschedule(Signal& signal) {
    if (signal.timeline_id != 0) {
        sched::cancel(signal.timeline_id);
        signal.timeline_id = 0;
    }
    signal.scheduled = false;
}

// Puts the source's next change on the timeline; nothing when the source has no more.
void schedule_next(Signal& signal) {
    unschedule(signal);
    LevelChange change;
    if (signal.source == nullptr || !signal.source->next(change)) {
        return;
    }
    signal.scheduled = true;
    signal.due = change_due(signal, change.ticks);
    signal.due_high = change.high;
    int pin = static_cast<int>(&signal - stimulus().signals);
    signal.timeline_id = sched::at(ticks_to_ns(signal.due), [pin] { play_event(pin); });
}

// Forgets the pin's signal and its pending event.
void clear_signal(Signal& signal) {
    unschedule(signal);
    signal = Signal{};
}

// Caller holds the lock. The pin carries the source from `origin` on.
void begin_signal(Signal& signal, Kind kind, std::unique_ptr<StimulusSource> source,
                  uint64_t origin) {
    clear_signal(signal);
    signal.kind = kind;
    signal.source = std::move(source);
    signal.origin = origin;
    schedule_next(signal);
}

// Caller holds the lock. Plays the pin's due change and schedules the next.
void play(Stimulus& s, int pin) {
    Signal& signal = s.signals[pin];
    signal.scheduled = false;
    signal.timeline_id = 0;
    play_level(s, pin, signal.due_high, signal.due);
    schedule_next(signal);
}

void play_event(int pin) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    play(s, pin);
}

// The present tick, once every event due by now has been played.
uint64_t caught_up() {
    sched::point();
    return now_ticks();
}

// For a command that replaces the pins' signals (each pin in `mask`): drops their events due
// at this instant, then plays every other event due by now. Returns the present tick.
uint64_t replacing(unsigned mask) {
    Stimulus& s = stimulus();
    {
        std::lock_guard lock(s.mutex);
        uint64_t now = now_ticks();
        for (int pin = 0; pin < PIN_COUNT; ++pin) {
            Signal& signal = s.signals[pin];
            if ((mask >> pin & 1u) != 0 && signal.scheduled && signal.due == now) {
                unschedule(signal);
            }
        }
    }
    return caught_up();
}

// Caller holds the lock. The first tick from `now` at which a new signal may change the pin:
// not the tick of an edge the pin made already.
uint64_t first_tick(const Stimulus& s, int pin, uint64_t now) {
    return s.changed[pin] && s.changed_at[pin] == now ? now + 1 : now;
}

// Caller holds the lock and has caught up to `now`.
void set_pwm(Stimulus& s, int pin, double duty, uint64_t period, uint64_t now) {
    Signal& signal = s.signals[pin];
    uint64_t high = high_ticks(duty, period);
    if (signal.kind == Kind::Pwm) {
        signal.duty = duty;
        bool level = signal.pwm->retune(high, period);
        if (signal.scheduled) {
            signal.due_high = level;
        }
        return;
    }
    auto pwm = std::make_unique<PwmSource>(high, period);
    PwmSource* view = pwm.get();
    uint64_t start = first_tick(s, pin, now);
    begin_signal(signal, Kind::Pwm, std::move(pwm),
                 (start + GRID_TICKS - 1) / GRID_TICKS * GRID_TICKS);
    signal.duty = duty;
    signal.pwm = view;
}

// Caller holds the lock and has caught up to `now`.
void set_tilt(Stimulus& s, double x, double y, uint64_t now) {
    s.tilted = true;
    s.tilt_x = x;
    s.tilt_y = y;
    auto period = [&](int pin) {
        const Signal& signal = s.signals[pin];
        return signal.kind == Kind::Pwm ? signal.pwm->period_ahead() : DEFAULT_PERIOD_TICKS;
    };
    set_pwm(s, 1, tilt_duty(x), period(1), now);
    set_pwm(s, 0, tilt_duty(y), period(0), now);
}

} // namespace

void stimulus_start() {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.running = true;
}

void stimulus_stop() {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    for (Signal& signal : s.signals) {
        clear_signal(signal);
    }
    for (uint64_t& id : s.pending_id) {
        if (id != 0) {
            sched::cancel(id);
            id = 0;
        }
    }
    s.running = false;
    s.tilted = false;
    s.tilt_x = 0;
    s.tilt_y = 0;
    s.latency = 0;
    s.jitter = 0;
    s.random.seed(DEFAULT_JITTER_SEED);
    s.last_reading = 0;
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        s.level[pin] = false;
        s.changed[pin] = false;
        s.changed_at[pin] = 0;
    }
}

// Pins in the mask that carry no PWM: a PWM command replaces their signal.
unsigned without_pwm(unsigned mask) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    unsigned out = 0;
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if ((mask >> pin & 1u) != 0 && s.signals[pin].kind != Kind::Pwm) {
            out |= 1u << pin;
        }
    }
    return out;
}

void stimulus_pwm(int pin, double duty, uint64_t period_ticks) {
    uint64_t now = replacing(without_pwm(1u << pin));
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    set_pwm(s, pin, duty, period_ticks, now);
}

void stimulus_tilt(double x_degrees, double y_degrees) {
    uint64_t now = replacing(without_pwm(3u));
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    set_tilt(s, x_degrees, y_degrees, now);
}

void stimulus_tilt_by(double dx_degrees, double dy_degrees) {
    uint64_t now = replacing(without_pwm(3u));
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    double x = s.tilted ? s.tilt_x : 0.0;
    double y = s.tilted ? s.tilt_y : 0.0;
    set_tilt(s, std::clamp(x + dx_degrees, -90.0, 90.0), std::clamp(y + dy_degrees, -90.0, 90.0),
             now);
}

bool stimulus_tilt_now(double& x_degrees, double& y_degrees) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    x_degrees = s.tilted ? s.tilt_x : 0.0;
    y_degrees = s.tilted ? s.tilt_y : 0.0;
    return s.tilted;
}

void stimulus_replay(const PinTraces& traces) {
    uint64_t now = replacing(3u);
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    uint64_t origin = std::max(first_tick(s, 0, now), first_tick(s, 1, now));
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        begin_signal(s.signals[pin], Kind::Replay,
                     std::make_unique<TraceSource>(traces[static_cast<size_t>(pin)]), origin);
    }
}

void stimulus_play(int pin, std::unique_ptr<StimulusSource> source) {
    uint64_t now = replacing(1u << pin);
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.tilted = false;
    begin_signal(s.signals[pin], Kind::Lent, std::move(source), first_tick(s, pin, now));
}

void stimulus_idle(int pin) {
    uint64_t now = replacing(1u << pin);
    Stimulus& s = stimulus();
    {
        std::lock_guard lock(s.mutex);
        s.tilted = false;
        // The low level is played from the timeline like every other level, so that its edge's
        // handler runs in interrupt context, and never under this lock (the interrupt context
        // takes this lock after its own). As the signal's own event, a command that replaces
        // the signal before it is played drops it.
        begin_signal(s.signals[pin], Kind::Idle, std::make_unique<LevelSource>(false),
                     first_tick(s, pin, now));
    }
    sched::point();
}

void stimulus_set_latency(uint64_t latency_ticks, uint64_t jitter_ticks) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.latency = latency_ticks;
    s.jitter = jitter_ticks;
}

void stimulus_set_seed(uint64_t seed) {
    Stimulus& s = stimulus();
    std::lock_guard lock(s.mutex);
    s.random.seed(seed);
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
    ShownStatus& shown = device_part<ShownStatus>();
    // The front end asks from off the core: the lock is taken only while an edge plays (in
    // microseconds) or while a callback is stuck; either way the last status does.
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::lock_guard last(shown.mutex);
        return shown.text;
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
        case Kind::Lent:
            out += signal.scheduled ? "signal" : "signal done";
            break;
        }
    }
    std::lock_guard last(shown.mutex);
    shown.text = out;
    return out;
}

} // namespace sim::gpio
