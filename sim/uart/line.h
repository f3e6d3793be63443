// UART 0 inside the simulated firmware: what its two halves and its module say to each other.
//
// The device half (uart.cpp) implements furi_hal_uart_* and furi_hal_console_*: the line's
// pacing, the receive callback in interrupt context and the console that owns the line while no
// app has taken it. The host half (pty.cpp) is the pseudo-terminal the peer talks to and the
// --uart-out file. Neither the apps nor the tests include this; tests use sim/uart/control.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::uart {

// The console's own rate, which furi_hal_console_enable restores.
constexpr uint32_t CONSOLE_BAUD = 230400;

struct Settings {
    bool pacing = true;   // --uart-pacing
    std::string link;     // --uart-link: symbolic link to the pty, "" for none
    std::string out_file; // --uart-out: every transmitted byte is appended here
};

// Options land here before start.
Settings& settings();

// Device half.
void line_start(const Settings& settings);
// Detaches the callback (leaving the audit as it is) and refuses further bytes.
void line_stop();
// One byte from the peer: waits for its turn on the line, then hands it to the receive
// callback in interrupt context, or to the console, which ignores it. Callers are held back
// for as long as that takes, which is what holds the peer back.
void receive(uint8_t byte);
// Waits up to timeout_ms until an app has a receive callback installed.
bool wait_for_app(uint32_t timeout_ms);
// "UART0 /dev/pts/3 115200 app" for the interactive status line.
std::string status();

// Host half. open creates the pty (and the link and the out file) and starts the reader that
// passes the peer's bytes to receive() one at a time. Returns "" or the error.
std::string host_open(const Settings& settings);
void host_close();
// Sends bytes to the peer and appends them to the out file; never blocks on a peer that is not
// reading for longer than a short grace period (then the oldest unread output is discarded,
// as bytes on a wire nobody listens to are lost).
void host_write(const uint8_t* data, size_t size);
// Reports the rate in the pty's terminal settings (standard rates only).
void host_set_baud(uint32_t baud);
std::string host_path();

} // namespace sim::uart
