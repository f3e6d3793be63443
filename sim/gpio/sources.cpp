// The pins' signal generators (see sources.h). They know nothing of the device: only ticks.
#include "sim/gpio/sources.h"

#include <cmath>
#include <numbers>

namespace sim::gpio {

// Alternates a period's start with its fall, leaving out the fall when the level holds all
// through: high 3 of 8 gives 0 high, 3 low, 8 high, 11 low.
bool PwmSource::next(LevelChange& change) {
    if (gave_start_ && high_ > 0 && high_ < period_) {
        gave_start_ = false;
        change = {start_ + high_, false};
        return true;
    }
    // Must come before the retune below, so the period just played keeps its old length: 8 retuned
    // to 10 starts at 8, then 18.
    if (begun_) {
        start_ += period_;
    }
    begun_ = true;
    // A period starts: a new duty and period take effect here.
    if (retuned_) {
        high_ = next_high_;
        period_ = next_period_;
        retuned_ = false;
    }
    gave_start_ = true;
    change = {start_, high_ > 0};
    return true;
}

bool PwmSource::retune(uint64_t high, uint64_t period) {
    if (gave_start_) {
        high_ = high;
        period_ = period;
        retuned_ = false;
        return high_ > 0;
    }
    // After a fall the running period's length must stand, so the values wait; another retune
    // before the next start overwrites them.
    retuned_ = true;
    next_high_ = high;
    next_period_ = period;
    return false;
}

uint64_t high_ticks(double duty, uint64_t period) {
    // A half tick rounds up: 50 percent of 5 ticks gives 3.
    return static_cast<uint64_t>(std::llround(duty / 100.0 * static_cast<double>(period)));
}

double tilt_duty(double degrees) {
    return 50.0 + 12.5 * std::sin(degrees * std::numbers::pi / 180.0);
}

bool LevelSource::next(LevelChange& change) {
    if (given_) {
        return false;
    }
    given_ = true;
    change = {0, high_};
    return true;
}

bool TraceSource::next(LevelChange& change) {
    if (next_ >= trace_.size()) {
        return false;
    }
    change = trace_[next_++];
    return true;
}

} // namespace sim::gpio
