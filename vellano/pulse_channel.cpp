// The edge handler: times each edge of one axis's pulse-width signal with the cycle counter and
// turns every complete period (rising edge, falling edge, next rising edge) into a duty cycle.
//
// It runs in interrupt context at every edge of both pins, so it takes no lock, allocates
// nothing, logs nothing and makes one platform call, the counter read.
#include "accel.h"

extern "C" void pulse_callback(void* context) {
    PulseChannel* channel = static_cast<PulseChannel*>(context);
    uint32_t now = furi_hal_cortex_timer_get(0).start;
    // The level decides, not the kind of edge: a missed edge then costs one period, no more.
    bool high = (channel->pin->port->idr & channel->pin->pin) != 0;
    if (!high) {
        channel->fall_ticks = now;
        return;
    }
    // A rise at 0 leaves rise_ticks at 0 and so starts no timed period; a counter wrap between
    // rise and fall makes rise_ticks >= fall_ticks and drops that one period.
    bool timed = channel->rise_ticks != 0 && channel->rise_ticks < channel->fall_ticks;
    if (timed && !hold_load(channel)) {
        uint32_t high_ticks = channel->fall_ticks - channel->rise_ticks;
        uint32_t period_ticks = now - channel->rise_ticks;
        // Single precision, product before division; a zero period gives infinity, not a trap.
        float duty = (static_cast<float>(high_ticks) * 100.0f) / static_cast<float>(period_ticks);
        duty_store(channel, duty);
    }
    channel->rise_ticks = now;
}
