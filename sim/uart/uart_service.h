// UART 0's device half as its host half and its runner module see it.
//
// The device half (uart.cpp) implements furi_hal_uart_* and furi_hal_console_*: the line's
// pacing, the receive callback in interrupt context and the console that owns the line while no
// app has taken it. Its host port (serial_port.h) is whatever the peer talks to: in a run the
// pseudo-terminal and the --uart-out file (uart_pty.h). Neither the apps nor the tests of apps
// include this; they use sim/uart/control.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::uart {

// The console's own rate, which furi_hal_console_enable restores.
constexpr uint32_t CONSOLE_BAUD = 230400;

struct Settings {
    bool pacing = true;            // --uart-pacing
    std::string link;              // --uart-link: symbolic link to the pty, "" for none
    std::string out_file;          // --uart-out: every transmitted byte is appended here
    uint32_t open_wait_ms = 10000; // how long an out file that is a FIFO waits for its reader
};

// Options land here before start.
Settings& settings();

class SerialPort;

// Starts a boot's line on the port (nullptr: a line with no host end). The port stays the
// line's until line_stop, which leaves it flushed and its receive queue closed.
void line_start(const Settings& settings, SerialPort* port);
// Detaches the callback (leaving the audit as it is) and refuses further bytes.
void line_stop();
// One byte from the peer: joins the line's receive queue, and at its slot's end an interrupt
// hands it to the receive callback, or to the console, which ignores it. Callers are held back
// until it is in, which is what holds the peer back.
void receive(uint8_t byte);
// Feeds bytes at the line rate (see control.h's receive_bytes), stopping once the simulated
// deadline has come; returns how many were fed.
size_t receive_bytes_until(const std::string& bytes, uint64_t deadline_ns);
// Waits up to timeout_ms until an app has a receive callback installed.
bool wait_for_app(uint32_t timeout_ms);
// "UART0 /dev/pts/3 115200 app" for the interactive status line.
std::string status();

} // namespace sim::uart
