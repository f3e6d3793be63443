// File helpers for tests: temporary folders that remove themselves and whole-file reads.
// Header-only, so every test executable can use them without another library.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// A new empty folder "<prefix>-XXXXXX" under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. A test cannot go on without one, so failing to make it ends the test
// program.
class TempDir {
  public:
    explicit TempDir(const char* prefix) : pid_(::getpid()) {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix +
                "-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
    }
    // Only the process that made the folder removes it: a forked child that exits leaves it.
    ~TempDir() {
        if (::getpid() == pid_) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    pid_t pid_;
};

// A new folder as above that lives until the test program ends: for fixtures that hand its path
// around (static folders, folders made inside helpers). The program's list of them is one
// static object, so they all go at exit, however the tests ran (one by one or all in one).
inline std::string make_temp_dir(const char* prefix) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<TempDir>> folders;
    std::lock_guard lock(mutex);
    folders.push_back(std::make_unique<TempDir>(prefix));
    return folders.back()->path();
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
