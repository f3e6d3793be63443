// File helpers for tests: a new temporary folder and whole-file reads. Header-only, so every
// test executable can use them without another library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// A new empty folder "<prefix>-XXXXXX" under $TMPDIR (or /tmp). A test cannot go on without
// one, so failing to make it ends the test program.
inline std::string make_temp_dir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

// The file's bytes, or "<absent>" when it cannot be read (distinct from an empty file).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<absent>";
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace test_support
