// The serial peer's host side: a raw pty descriptor, a reader thread woken by poll, and paced
// writes that sleep to each byte's moment (the schedule is absolute, so a late wake-up makes
// the next bytes earlier, not the rate lower).
#include "tests/harness/serial_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "sim/core/scheduler.h"

namespace harness {

uint64_t SerialPeer::now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Any failure returns with error_ set and no thread started. The reader starts last because
// read_loop uses fd_ and wake_ from its first poll.
SerialPeer::SerialPeer(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    termios raw;
    if (::tcgetattr(fd_, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ::tcflush(fd_, TCIFLUSH);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("cannot create a pipe: ") + std::strerror(errno);
        return;
    }
    reader_ = std::thread(&SerialPeer::read_loop, this);
}

// The reader sleeps in poll without a timeout, so a byte in the wake pipe is what ends it. The
// join comes before the closes so that read_loop never polls or reads a closed descriptor.
SerialPeer::~SerialPeer() {
    if (reader_.joinable()) {
        char stop = 1;
        ssize_t ignored = ::write(wake_[1], &stop, 1);
        (void)ignored;
        reader_.join();
    }
    // Descriptors start at -1, so after a failed constructor only those that were opened are
    // closed.
    for (int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void SerialPeer::read_loop() {
    char buffer[4096];
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked ahead of the pty, so a stop wins even while input is still pending.
        if (fds[1].revents != 0) {
            return;
        }
        // Input is tested before hang-up: when poll reports both, the remaining bytes are read
        // first and a later pass ends the loop.
        if ((fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return; // the simulator closed the pty: nothing more can come
            }
            continue;
        }
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // Taken before the lock, so waiting for a caller that holds the mutex does not make the
        // arrival look later.
        uint64_t at = now_ns();
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
        // Stores the running total, not this read's length: reads of 3 and then 5 bytes give
        // entries 3 and 8.
        arrivals_.emplace_back(received_.size(), at);
        arrived_.notify_all();
    }
}

// Loops because one write may take only part of the bytes. On false, some of them may already have
// gone out.
bool SerialPeer::write(const std::string& bytes) {
    sim::sched::OffCore off; // a full pty waits for the device to read
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool SerialPeer::wait_writable(int timeout_ms) const {
    sim::sched::OffCore off; // room comes as the device takes the pty's bytes
    pollfd fd{fd_, POLLOUT, 0};
    // poll also returns above zero for an error or hang-up alone, hence the test of POLLOUT
    // itself.
    return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLOUT) != 0;
}

// A moment already past returns at once, which lets a late paced writer catch up. The loop covers
// a sleep that ends short of due_ns.
uint64_t SerialPeer::sleep_until(uint64_t due_ns) {
    while (true) {
        uint64_t now = now_ns();
        if (now >= due_ns) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now));
    }
}

std::string SerialPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t SerialPeer::received_size() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

// The stall time starts afresh whenever the size grows, so slow but steady input can take longer
// than stall_ms in total.
bool SerialPeer::wait_received(size_t count, uint32_t stall_ms) const {
    sim::sched::OffCore off; // the device must run to send what is waited for
    // Declared after off, so the mutex is released before off is destroyed on return.
    std::unique_lock lock(mutex_);
    while (received_.size() < count) {
        size_t before = received_.size();
        if (!arrived_.wait_for(lock, std::chrono::milliseconds(stall_ms),
                               [&] { return received_.size() != before; })) {
            return false;
        }
    }
    return true;
}

// Each arrival restarts the quiet period. Input that keeps coming gives false at the first arrival
// seen past the limit.
bool SerialPeer::wait_quiet(uint32_t quiet_ms, uint32_t limit_ms) const {
    uint64_t end = now_ns() + uint64_t{limit_ms} * 1000000ull;
    sim::sched::OffCore off;
    std::unique_lock lock(mutex_);
    while (true) {
        size_t before = received_.size();
        if (!arrived_.wait_for(lock, std::chrono::milliseconds(quiet_ms),
                               [&] { return received_.size() != before; })) {
            return true;
        }
        if (now_ns() > end) {
            return false;
        }
    }
}

// Finds the first entry whose total exceeds index: with totals 3 and 8, index 2 gets the first
// read's time and index 3 the second's. Bytes of one read share a time, and 0 means the byte has
// not arrived.
uint64_t SerialPeer::arrival_ns(size_t index) const {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(
        arrivals_.begin(), arrivals_.end(), index,
        [](size_t i, const std::pair<size_t, uint64_t>& a) { return i < a.first; });
    return it == arrivals_.end() ? 0 : it->second;
}

} // namespace harness
