// UART 0's pseudo-terminal as a host port on its own, with no device behind it: what it is
// sent reaches the peer in one write at the flush, what the peer writes waits in its receive
// queue, and closing it lets go a reader whose bytes no device ever takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim/uart/uart_pty.h"

namespace {

class PtyPeer {
  public:
    explicit PtyPeer(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios raw;
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ~PtyPeer() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return "";
        }
        char buffer[256];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

  private:
    int fd_;
};

TEST(UartPty, HeldBytesReachThePeerInOneWriteAtTheFlush) {
    sim::uart::PtyPort port;
    ASSERT_EQ(port.open({}), "");
    PtyPeer peer(port.path());
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(port.send(hello, 2, false)) << "the first bytes held say so";
    EXPECT_FALSE(port.send(hello + 2, 3, false));
    EXPECT_EQ(peer.read_some(50), "") << "held bytes went out before the flush";
    port.flush(false);
    EXPECT_EQ(peer.read_some(1000), "hello");
    EXPECT_EQ(port.writes(), 1u);
    port.close();
    EXPECT_EQ(port.path(), "");
}

TEST(UartPty, ClosingLetsGoAReaderWhoseBytesNoDeviceTakes) {
    sim::uart::PtyPort port;
    ASSERT_EQ(port.open({}), "");
    std::atomic<int> rings{0};
    port.received().open([&] { rings++; }); // a device that never takes anything
    PtyPeer peer(port.path());
    ASSERT_EQ(::write(peer.fd(), "abc", 3), 3);
    for (int i = 0; i < 200 && rings.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rings.load(), 1) << "the reader did not push what the peer wrote";
    EXPECT_EQ(port.received().take(), "abc");
    port.close(); // returns: the reader waiting for "abc" to be in is let go
    EXPECT_EQ(port.path(), "");
}

} // namespace
