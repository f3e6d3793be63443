// Real-time bounds for tests that wait on the host's clock: a run's --timeout the guest code
// must reach, how long a debugger's Ctrl-C waits. The sanitizer builds run the simulator several
// times slower, so a bound short enough for the plain build is multiplied there. The build sets
// FLIPSIM_TEST_TIME_SCALE (the flipsim_time_scale target, from FLIPSIM_SANITIZE); a test that
// includes this without it does not build, rather than run unscaled under a sanitizer.
#pragma once

#ifndef FLIPSIM_TEST_TIME_SCALE
#error "link the flipsim_time_scale target: it says how much slower this build runs"
#endif

namespace test_support {

inline constexpr int TIME_SCALE = FLIPSIM_TEST_TIME_SCALE;

// ms of the plain build's host time, in this build's.
constexpr int scaled_ms(int ms) {
    return ms * TIME_SCALE;
}

} // namespace test_support
