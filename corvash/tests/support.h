// Small helpers shared by Corvash's tests: a fresh temporary folder, whole-file reads, and
// waiting for a condition with a bound.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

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

// Polls the predicate until it holds or timeout_ms has passed; returns its last value.
template <typename P> bool eventually(P predicate, int timeout_ms = 2000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace corvash_test
