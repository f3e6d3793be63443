// What drives pins C0 and C1: a PWM signal per pin, a tilt of the virtual board (both pins),
// a replayed value-change dump, or nothing (idle, low).
//
// One thread produces the edges in device time, sleeping until each is due, and hands each to
// the pin with the counter reading of its interrupt: the edge's own tick plus the configured
// latency and jitter. Edges are thus exact in ticks however late the host runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/gpio/stimulus_port.h"
#include "sim/gpio/vcd.h"

namespace sim::gpio {

constexpr uint64_t DEFAULT_PERIOD_TICKS = 10 * TICKS_PER_MS;

void stimulus_start();
// Joins the thread and forgets every signal, the tilt and the latency settings.
void stimulus_stop();

// A duty cycle in percent (0 to 100) with a period in ticks. On a pin already carrying PWM the
// change takes effect at its next period; otherwise the first period starts now.
void stimulus_pwm(int pin, double duty, uint64_t period_ticks);
// A dual-axis thermal accelerometer's outputs for the board tilted x and y degrees:
// duty = 50 + 12.5 sin(tilt), X on C1 and Y on C0, each pin keeping its PWM period.
void stimulus_tilt(double x_degrees, double y_degrees);
// Tilts further from the present tilt (level when none was set), each axis kept to +-90.
void stimulus_tilt_by(double dx_degrees, double dy_degrees);
// The board's present tilt (both 0 when the pins carry no tilt); true when they carry one.
bool stimulus_tilt_now(double& x_degrees, double& y_degrees);
// Replays both pins' changes from now (the dump's time 0 is now).
void stimulus_replay(const PinTraces& traces);
// The pin carries a signal the host lends through the stimulus port, its changes counted from
// now (as a replayed dump's are).
void stimulus_play(int pin, std::unique_ptr<StimulusSource> source);
// The pin's signal stops and it goes low (a falling edge if it was high).
void stimulus_idle(int pin);

// Every interrupt reads the counter at its edge plus latency plus a pseudo-random jitter from 0
// to jitter ticks (same sequence every run), never earlier than the interrupt before it.
void stimulus_set_latency(uint64_t latency_ticks, uint64_t jitter_ticks);
// The jitter's pseudo-random sequence starts from this seed (--seed); the same seed, the same
// delays.
constexpr uint64_t DEFAULT_JITTER_SEED = 0x5eed;
void stimulus_set_seed(uint64_t seed);

// "C1 47.00% C0 idle", with the tilt in front when the pins carry one.
std::string stimulus_status();
// The duty cycle a pin carries (asked for, in percent), or -1 when it carries no PWM.
double stimulus_duty(int pin);

} // namespace sim::gpio
