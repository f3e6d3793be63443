// Test controls of the simulated UART 0: its pseudo-terminal's path, feeding bytes as the peer
// would, and what went out on the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::uart {

// The pty's slave path ("/dev/pts/N") while the device runs.
std::string pty_path();

// Waits up to timeout_ms for an app to take UART 0 (a receive callback installed), then feeds
// the bytes on the same path as the pty's, at the line rate unless pacing is off. Returns ""
// or the error.
std::string feed(const std::string& bytes, uint32_t timeout_ms);
// Feeds the bytes whoever owns the line (the console ignores them), waiting until delivered.
void receive_bytes(const std::string& bytes);
// Posts the bytes without waiting for their delivery (keys typed into the line); what finds the
// line's queue full for 50 ms is dropped, so a callback that never returns holds up no typist.
void post_bytes(const std::string& bytes);

// Every byte transmitted on UART 0 since boot (console output and furi_hal_uart_tx alike).
std::string transmitted();
// The bytes of each furi_hal_uart_tx call since boot, one entry per call.
std::vector<std::string> tx_calls();

struct Counters {
    uint64_t delivered = 0; // bytes handed to a receive callback
    uint64_t ignored = 0;   // bytes that reached the console
};
Counters counters();

// Each byte a serial peer sends is published on the device's bus as the device takes it from
// its host port, before the line has it (sim/core/observers.h: uart_peer_byte; what --record
// writes as `uart` lines).

// The writes that gave the pty what the device sent, since it opened: the port holds the bytes
// and writes them in batches (implemented with the module, which owns the pty port).
uint64_t pty_writes();

uint32_t baud();
bool console_enabled();
bool callback_installed();

} // namespace sim::uart
