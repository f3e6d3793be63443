// Vellano's records and callbacks: what the edge handler (interrupt context), the tilt screen
// (GUI thread) and the application thread share, and the accessors for the two fields that
// cross from interrupt context to the GUI thread without a lock.
//
// Only the viewer's own sources include this; the firmware sees nothing of it but the
// callbacks it is handed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/furi.h"
#include "platform/furi_hal.h"
#include "platform/gui.h"

// The only kind of AccelEvent: a key input.
constexpr uint8_t ACCEL_EVENT_KEY = 0;

// One axis: the pin that carries its pulse-width signal and the timing of that signal.
struct PulseChannel {
    const GpioPin* pin;
    uint32_t rise_ticks; // counter at the latest rising edge; 0: none taken yet
    uint32_t fall_ticks; // counter at the latest falling edge
    float duty_percent;  // written in interrupt context, read by the screen
    bool hold;           // written by the screen, read in interrupt context
};

struct AccelModel {
    FuriString* text;
    PulseChannel* x; // header pin C1
    PulseChannel* y; // header pin C0
};

struct AccelApp {
    FuriMessageQueue* queue; // AccelEvent messages from input_callback to the event loop
    AccelModel* model;
    bool exiting; // set by the loop once it takes no more events; read by input_callback
};

struct AccelEvent {
    uint8_t kind;
    InputEvent input;
};

// duty_percent and hold keep their plain types so that the records stay what they are; every
// access goes through std::atomic_ref, which must not fall back on a lock (there is no lock to
// take in interrupt context, and no runtime to provide one on the device).
static_assert(std::atomic_ref<float>::is_always_lock_free, "duty_percent needs lock-free access");
static_assert(std::atomic_ref<bool>::is_always_lock_free, "hold needs lock-free access");
static_assert(std::atomic_ref<float>::required_alignment <= alignof(float));
static_assert(std::atomic_ref<bool>::required_alignment <= alignof(bool));
static_assert(sizeof(float) == 4 && sizeof(bool) == 1);
static_assert(offsetof(PulseChannel, rise_ticks) == sizeof(void*));
static_assert(offsetof(PulseChannel, duty_percent) == offsetof(PulseChannel, fall_ticks) + 4);
static_assert(offsetof(PulseChannel, hold) == offsetof(PulseChannel, duty_percent) + 4);
static_assert(offsetof(AccelEvent, input) == 4 && sizeof(AccelEvent) == 12);

// Each access is one whole sequentially consistent access; why the screen needs that order is
// explained where it sets the holds (tilt_screen.cpp).
inline float duty_load(PulseChannel* channel) {
    return std::atomic_ref<float>(channel->duty_percent).load(std::memory_order_seq_cst);
}
inline void duty_store(PulseChannel* channel, float value) {
    std::atomic_ref<float>(channel->duty_percent).store(value, std::memory_order_seq_cst);
}
inline bool hold_load(PulseChannel* channel) {
    return std::atomic_ref<bool>(channel->hold).load(std::memory_order_seq_cst);
}
inline void hold_store(PulseChannel* channel, bool value) {
    std::atomic_ref<bool>(channel->hold).store(value, std::memory_order_seq_cst);
}

extern "C" {
// Edge handler of one pin, in interrupt context; context is the pin's PulseChannel.
void pulse_callback(void* context);
// Draw callback of the view port, on the GUI thread; context is the AccelApp.
void render_callback(Canvas* canvas, void* context);
// Input callback of the view port, on the GUI thread; context is the AccelApp.
void input_callback(InputEvent* input, void* context);
// The package's entry function; the argument is ignored and the result is always 0.
int32_t vellano_app(void* argument);
}
