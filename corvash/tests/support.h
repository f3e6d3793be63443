// Small helpers shared by Corvash's tests: a fresh temporary folder, whole-file reads, and
// waiting for a condition with a bound.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/control.h"
#include "sim/device.h"
#include "tests/support/files.h"

namespace corvash_test {

using test_support::read_file;

// A new empty folder under the system's temporary folder.
inline std::string temp_dir() {
    return test_support::make_temp_dir("corvash-test");
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Polls the predicate, letting the device run a simulated millisecond between looks, until it
// holds or timeout_ms of simulated time has passed; returns its last value.
template <typename P> bool eventually(P predicate, int timeout_ms = 2000) {
    uint64_t end = sim::uptime_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
    while (!predicate()) {
        if (sim::uptime_ns() > end) {
            return false;
        }
        sim::control::pass_ms(1);
    }
    return true;
}

} // namespace corvash_test
