// Input files the runner reads (see input_file.h).
#include "sim/host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

std::string refusal(const std::string& path, const std::string& why) {
    return "cannot read '" + printable(path) + "': " + why;
}

// Opens the file and checks what it is; returns the descriptor, or -1 with the reason.
int open_input(const std::string& path, size_t limit, std::string& error, size_t& size) {
    // Opened for reading with O_NONBLOCK, a FIFO without a writer returns at once instead of
    // waiting for one, so the type check below gets to refuse it. O_NOCTTY keeps a terminal given
    // as input from becoming the process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = refusal(path, std::strerror(errno));
        return -1;
    }
    struct stat info {};
    // Asked of the descriptor, not of the path, so the file that is checked is the one that is
    // read even if the name changes hands in between.
    if (::fstat(fd, &info) != 0) {
        error = refusal(path, std::strerror(errno));
    } else if (S_ISDIR(info.st_mode)) {
        error = refusal(path, "is a folder, not a file");
    } else if (!S_ISREG(info.st_mode)) {
        // Sizes are compared only for a regular file; one of exactly limit bytes passes.
        error = refusal(path, "is not a regular file");
    } else if (static_cast<uint64_t>(info.st_size) > limit) {
        error = refusal(path, "is larger than " + std::to_string(limit >> 20) + " MiB");
    }
    // The message doubles as the mark of a failed check, so error must come in empty.
    if (!error.empty()) {
        ::close(fd);
        return -1;
    }
    size = static_cast<size_t>(info.st_size);
    return fd;
}

} // namespace

std::string read_input_file(const std::string& path, std::string& bytes, size_t limit) {
    std::string error;
    size_t size = 0;
    int fd = open_input(path, limit, error, size);
    if (fd < 0) {
        return error;
    }
    // Emptied only once the file is open: a refused open leaves the caller's bytes as they were,
    // while a failed read empties them at the end.
    bytes.clear();
    bytes.reserve(size);
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it took any data, so it is simply made again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = refusal(path, std::strerror(errno));
            break;
        }
        if (n == 0) {
            break;
        }
        // A file that grows while it is read is held to the same limit.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            error = refusal(path, "is larger than " + std::to_string(limit >> 20) + " MiB");
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!error.empty()) {
        bytes.clear();
    }
    return error;
}

int open_input_file(const std::string& path, std::string& error, size_t limit) {
    size_t size = 0;
    return open_input(path, limit, error, size);
}

std::string check_input_file(const std::string& path, size_t limit) {
    std::string error;
    size_t size = 0;
    int fd = open_input(path, limit, error, size);
    if (fd >= 0) {
        ::close(fd);
    }
    return error;
}

} // namespace sim
