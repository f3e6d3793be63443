// The signals the pins' commands make, as stimulus sources: PWM (what --pwm, pwm and the tilt
// play), one level (idle) and a recorded trace (a replayed dump).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sim/gpio/stimulus_port.h"

namespace sim::gpio {

// PWM with `high` ticks high in every `period` ticks, each period starting high (low all
// through when high is 0, high all through when high is the period or more).
class PwmSource : public StimulusSource {
  public:
    PwmSource(uint64_t high, uint64_t period) : high_(high), period_(period) {}
    bool next(LevelChange& change) override;
    // A new duty and period from the next period that has not begun. The change next() gave
    // last is the one the pin has yet to make: when that is a period's start, the period takes
    // them already. Returns that change's level as it is now.
    bool retune(uint64_t high, uint64_t period);
    // The period the next period will have.
    uint64_t period_ahead() const { return retuned_ ? next_period_ : period_; }

  private:
    uint64_t high_;
    uint64_t period_;
    bool retuned_ = false;
    uint64_t next_high_ = 0;
    uint64_t next_period_ = 0;
    bool begun_ = false;      // next() gave a change
    uint64_t start_ = 0;      // the first tick of the period of the change given last
    bool gave_start_ = false; // that change was the period's start (not its fall)
};

// The ticks high in a period for a duty cycle in percent, to the nearest tick.
uint64_t high_ticks(double duty, uint64_t period);
// The duty cycle (percent) of a dual-axis thermal accelerometer's output for its axis tilted
// this far: 50 + 12.5 sin(tilt).
double tilt_duty(double degrees);

// One change to `high` at the signal's start, then nothing.
class LevelSource : public StimulusSource {
  public:
    explicit LevelSource(bool high) : high_(high) {}
    bool next(LevelChange& change) override;

  private:
    bool high_;
    bool given_ = false;
};

// A recorded trace's changes, in order.
class TraceSource : public StimulusSource {
  public:
    explicit TraceSource(Trace trace) : trace_(std::move(trace)) {}
    bool next(LevelChange& change) override;

  private:
    Trace trace_;
    size_t next_ = 0;
};

} // namespace sim::gpio
