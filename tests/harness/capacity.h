// Streaming into Corvash through the pty for a set time, unbroken at the line's own pace or
// paced to a lower rate, and what the receive buffer made of it: the figures the capacity load
// test checks and the benchmarks report.
#pragma once

#include <string>

#include "tests/harness/device_run.h"
#include "tests/harness/rx_probe.h"

namespace harness {

constexpr double LINE_BYTES_PER_SECOND = 115200.0 / 10.0; // 8N1: ten bit times a byte
constexpr size_t BUFFER_SIZE = 2048;                      // Corvash's receive buffer

struct Stream {
    std::string offered; // what the peer wrote; every byte of it reached the receive callback
    RxCounts counts;
    double seconds = 0;      // from the first byte's delivery to the last
    double offered_rate = 0; // bytes a second as the line delivered them
    double drain_rate = 0;   // the worker's bytes a second while the buffer was full, else 0
};

// Streams input from its start for `seconds`: as fast as the line takes it when rate is 0,
// else paced by the peer to `rate` bytes a second. Returns once every byte has reached the
// receive callback and the worker has read out all the buffer took.
Stream stream_for(CorvashRun& run, const std::string& input, double seconds, double rate);

} // namespace harness
