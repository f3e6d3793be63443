// UART 0's host half: the pseudo-terminal the peer talks to, the link to it and the --uart-out
// file. The device half (uart.cpp) calls these; nothing else does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/uart/uart_service.h"

namespace sim::uart {

// open creates the pty (and the link and the out file) and starts the reader that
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
