// File helpers for tests: a new temporary folder and whole-file reads. Header-only, so every
// test executable can use them without another library.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// A character device node at path standing for /dev/null (1, 3) or /dev/full (1, 7), so that a
// test can hand the runner a device without going near the real ones. False where nodes
// cannot be made (not root, or a file system mounted nodev).
inline bool make_device(const std::string& path, unsigned minor) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "w");
    if (probe == nullptr) {
        ::unlink(path.c_str());
        return false;
    }
    std::fclose(probe);
    return true;
}

// What lstat says path is: "file", "link", "fifo", "device", "socket", "folder", or "absent".
inline std::string kind_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return "absent";
    }
    if (S_ISREG(st.st_mode)) {
        return "file";
    }
    if (S_ISLNK(st.st_mode)) {
        return "link";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "fifo";
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "device";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "socket";
    }
    return S_ISDIR(st.st_mode) ? "folder" : "other";
}

} // namespace test_support
