// UART 0's device half as its host half and its runner module see it.
//
// The device half (uart.cpp) implements furi_hal_uart_* and furi_hal_console_*: the line's
// pacing, the receive callback in interrupt context and the console that owns the line while no
// app has taken it. The host half (uart_host.h) is the pseudo-terminal the peer talks to and the
// --uart-out file. Neither the apps nor the tests include this; tests use sim/uart/control.h.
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

void line_start(const Settings& settings);
// Detaches the callback (leaving the audit as it is) and refuses further bytes.
void line_stop();
// One byte from the peer: posts it to the line, which at its turn hands it to the receive
// callback in interrupt context on the line's own thread, or to the console, which ignores it.
// Callers are held back while a few bytes wait on the line, which is what holds the peer back.
void receive(uint8_t byte);
// Posts bytes to the line's receive queue, waiting for room in it until deadline_ns (uptime;
// 0: as long as it takes). ticket is then what wait_delivered waits for. Returns false when the
// deadline came first (ticket then covers the bytes posted so far).
bool post(const uint8_t* data, size_t size, uint64_t deadline_ns, uint64_t& ticket);
// Waits until every byte posted up to the ticket is delivered, or until deadline_ns (uptime;
// 0: as long as it takes); false when the deadline came first.
bool wait_delivered(uint64_t ticket, uint64_t deadline_ns);
// Waits up to timeout_ms until an app has a receive callback installed.
bool wait_for_app(uint32_t timeout_ms);
// "UART0 /dev/pts/3 115200 app" for the interactive status line.
std::string status();

} // namespace sim::uart
