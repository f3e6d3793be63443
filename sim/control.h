// Test controls of the simulated device: boot it with runner options, start an app, press
// keys, let the device settle, read the last frame and the log, and take the audit.
//
// Tests and the runner use this; apps never include it. Peripherals add their own controls
// beside their code (sim/gpio/control.h, sim/uart/control.h, ...). Every control works on the
// calling thread's device (sim/core/device_object.h): flipsim names the run's device on its main
// thread; a test names one of its own with a DeviceScope, or uses the one its thread gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/render/bitmap.h"

namespace sim::control {

using Entry = int32_t (*)(void*);

// Boots the device with runner options (the same words flipsim takes after the app name, for
// example {"--storage", "/tmp/x", "--uart-pacing", "off"}): parses them, starts the GUI service
// and every module. Returns "" or the error message; on error nothing is left running.
std::string boot(const std::vector<std::string>& options);

// Starts the entry function on a new simulated thread named name with a 2048-byte stack, the
// way the firmware starts a package. The audit counts from here. Once the last app has
// returned, it may be started again on the same running device.
void start_app(const std::string& name, Entry entry);

// Waits up to timeout_ms for the app to return; true and its result when it did.
bool wait_app(uint32_t timeout_ms, int32_t* result = nullptr);

// Waits up to timeout_ms for the first frame after start_app. True when one was drawn.
bool wait_first_frame(uint32_t timeout_ms);

// Stops every module, takes the audit and shuts the GUI service down. Returns the leak lines
// (empty when clean). Call after the app returned; an app that has not returned within the run's
// timeout halts the device (exit status 3) rather than hang the caller.
std::vector<std::string> finish();

// Runs one script line as the headless runner does ("key ok", "wait 10", "pwm C1 47", ...).
// Output of "frame" and "screen" goes to out. Returns "" or the error message.
std::string run_line(const std::string& line, std::string* out = nullptr);

// One whole key press as the device produces it: Press, Short, Release (or Press, Long,
// Repeat..., Release when long is set), one sequence number.
void press(uint8_t key, bool long_press = false);
// Sends a single input event (for tests of single types).
void send_input(uint8_t key, uint8_t type);

// Waits until no draw and no input callback has run or been pending for quiet_ms, at most
// limit_ms. Returns true when the device went quiet.
bool settle(uint32_t quiet_ms = 20, uint32_t limit_ms = 1000);

// Gives the core up for ms of simulated time: the device runs meanwhile, the caller waits.
void pass_ms(double ms);

// The last drawn frame: its number (0 before the first), its canvas calls as the runner's
// "frame" command prints them (without the frame/end lines), and its pixels.
uint32_t frame_number();
std::vector<std::string> frame_calls();
Bitmap frame_pixels();

// Every log line since boot, without the timestamp: "[I][vellano_app] Short-Back pressed...".
std::vector<std::string> log_lines();

// Resources the audit holds now (the same lines finish() returns).
std::vector<std::string> audit_now();

} // namespace sim::control
