// UART 0 of the simulated device, seen from an app and from a peer on the pseudo-terminal:
// pacing in both directions, the receive callback in interrupt context, the console's log
// output and its hand-over, the rate in the pty's settings, the options and script commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/furi.h"
#include "platform/furi_hal.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/host/exit_cleanup.h"
#include "sim/uart/control.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;
namespace control = sim::control;

using test_support::read_file;

std::string temp_dir() {
    return test_support::make_temp_dir("uart-test");
}

// What the receive callback saw.
struct Received {
    // Guards bytes and at_ns, which grow together so that at_ns[i] is the arrival time of
    // bytes[i]. The two counters are atomic and can be read without it.
    std::mutex mutex;
    std::string bytes;
    std::vector<uint64_t> at_ns;
    std::atomic<int> outside_interrupt{0};
    std::atomic<int> other_events{0};

    void reset() {
        std::lock_guard lock(mutex);
        bytes.clear();
        at_ns.clear();
        outside_interrupt = 0;
        other_events = 0;
    }
};
Received received;

// Called by the line's deliver(), which holds the delivery lock for the whole call. Calling
// counters() or callback_installed() from here would lock that same non-recursive mutex twice on
// one thread. The context is the Received record given when the callback was installed.
void record_byte(UartIrqEvent event, uint8_t data, void* context) {
    auto* r = static_cast<Received*>(context);
    if (!sim::in_interrupt()) {
        r->outside_interrupt++;
    }
    if (event != UART_IRQ_EVENT_RXNE) {
        r->other_events++;
    }
    std::lock_guard lock(r->mutex);
    r->bytes += static_cast<char>(data);
    // Simulated time, not host time, so the spacing of bytes can be compared with the line rate.
    r->at_ns.push_back(sim::uptime_ns());
}

// A peer on the pty, raw, as a serial program opens it.
class Peer {
  public:
    explicit Peer(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        // Raw mode matters: a terminal in its default mode would echo input, translate line ends
        // and hold bytes until a newline. The flush then drops output that arrived before this
        // peer opened, so a test starts reading from its own traffic.
        termios raw;
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
        ::tcflush(fd_, TCIFLUSH);
    }
    ~Peer() { ::close(fd_); }
    int fd() const { return fd_; }
    // A write may take only part of the data, so the loop continues from done. The ASSERT returns
    // from this helper alone; the calling test goes on with the failure recorded.
    void write_bytes(const std::string& bytes) {
        sim::sched::OffCore off; // the device takes what the pty holds meanwhile
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Reads until count bytes arrived or nothing came for timeout_ms.
    std::string read_bytes(size_t count, int timeout_ms = 1000) {
        sim::sched::OffCore off;
        std::string out;
        while (out.size() < count) {
            // The timeout restarts with each chunk, so a steady trickle can keep this going longer
            // than timeout_ms in total.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) {
                break;
            }
            // A read takes whatever is there, up to 256 bytes, so the result can be longer than
            // count: asking for 1 byte may return a whole log line.
            char buffer[256];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int fd_ = -1;
};

class Uart : public ::testing::Test {
  protected:
    // One callback record serves every test; each starts from an empty one.
    void SetUp() override { received.reset(); }
    void boot(std::vector<std::string> options = {}) {
        // The caller's options come first and the common ones are appended, with a fresh storage
        // folder for each boot.
        options.insert(options.end(), {"--log-level", "info", "--storage", temp_dir()});
        {
            // One record for the process: each test starts from an empty one.
            std::lock_guard lock(received.mutex);
            received.bytes.clear();
            received.at_ns.clear();
            received.outside_interrupt = 0;
            received.other_events = 0;
        }
        // On failure this returns before booted_ is set, so TearDown does not finish a run that
        // did not start.
        ASSERT_EQ(control::boot(options), "");
        booted_ = true;
    }
    // Tests that call finish themselves clear booted_ first, which keeps this from finishing the
    // same run twice.
    void TearDown() override {
        if (booted_) {
            control::finish();
        }
    }
    bool booted_ = false;
};

TEST_F(Uart, ReceivedBytesArriveInOrderInInterruptContextAtTheLineRate) {
    boot();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
    // The console still owns the line here. Receiving depends on whether a callback is installed,
    // not on who owns the line for output.
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    std::string input;
    // Values 0 to 199 cover the zero byte, control characters and bytes above 127, so any text
    // handling on the way would show up.
    for (int i = 0; i < 200; ++i) {
        input += static_cast<char>(i);
    }
    uint64_t start = sim::uptime_ns();
    sim::uart::receive_bytes(input);
    // Detaching the callback first means the record can no longer change while it is checked.
    furi_hal_console_enable();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.bytes, input);
    EXPECT_EQ(received.outside_interrupt, 0);
    EXPECT_EQ(received.other_events, 0);
    // Byte i is in once i + 1 byte times have passed on the wire, never sooner.
    const uint64_t byte_ns = 10ull * 1000000000ull / 115200;
    // At 115200 baud a byte takes 1000000000 * 10 / 115200 = 86805 ns, rounded down. Byte 0 may
    // not arrive before 86805 ns and byte 199 not before 17361000 ns.
    for (size_t i = 0; i < received.at_ns.size(); ++i) {
        ASSERT_GE(received.at_ns[i] - start, (i + 1) * byte_ns) << "byte " << i;
    }
}

TEST_F(Uart, PeerIsHeldBackAndNothingIsLost) {
    boot({"--realtime"}); // a live peer: the line runs in real time
    // Ten bits at 2000000 baud make 5000 ns a byte.
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 2000000);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    Peer peer(sim::uart::pty_path());
    std::string input;
    for (int i = 0; i < 80000; ++i) {
        input += static_cast<char>('a' + i % 26);
    }
    // More than any pty buffer holds, and 0.4 s of line time: a peer that writes without
    // waiting finds the pty full, and a blocking write is held back until the line takes it.
    ::fcntl(peer.fd(), F_SETFL, O_NONBLOCK);
    // In non-blocking mode the write accepts what fits and returns a short count; the rest is sent
    // from that offset once the descriptor blocks again.
    ssize_t first = ::write(peer.fd(), input.data(), input.size());
    ASSERT_GT(first, 0);
    EXPECT_LT(first, static_cast<ssize_t>(input.size()));
    ::fcntl(peer.fd(), F_SETFL, 0);
    peer.write_bytes(input.substr(static_cast<size_t>(first)));
    // The lock is released on return, before the loop passes time, because the callback needs it
    // to record more bytes.
    auto complete = [&] {
        std::lock_guard lock(received.mutex);
        return received.bytes.size() >= input.size();
    };
    // The blocking write ends when the pty has taken the last bytes, not when the app has them, so
    // delivery is awaited here. The host-clock limit turns a stall into a failed check instead of
    // a hang.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!complete() && std::chrono::steady_clock::now() < end) {
        sim::control::pass_ms(1);
    }
    furi_hal_console_enable();
    std::lock_guard lock(received.mutex);
    // Compared inside EXPECT_TRUE so that a mismatch prints a count and not two strings of 80000
    // bytes.
    EXPECT_TRUE(received.bytes == input) << received.bytes.size() << " bytes received";
}

TEST_F(Uart, TransmitReturnsAfterTheLineTimeAndReachesThePeer) {
    boot();
    Peer peer(sim::uart::pty_path());
    furi_hal_console_disable();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
    std::string bytes(100, 'x');
    bytes[0] = '\0';
    bytes[99] = '\xff';
    uint64_t start = sim::uptime_ns();
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, reinterpret_cast<uint8_t*>(bytes.data()),
                     bytes.size());
    // Exactly the line time on the simulated clock: 100 bytes of 10 bits at 115200 baud, after
    // what is left of the bit time of idle the line shows at boot before its first start bit.
    const uint64_t frame = 10ull * 1000000000ull / 115200;
    const uint64_t idle = start < frame / 10 ? frame / 10 - start : 0;
    EXPECT_EQ(sim::uptime_ns() - start, idle + 100 * frame);
    EXPECT_EQ(peer.read_bytes(bytes.size()), bytes);
    EXPECT_EQ(sim::uart::tx_calls(), std::vector<std::string>{bytes});
    furi_hal_console_enable();
}

// One byte a call, each call waiting for its line time: the peer gets every byte, in order, in
// far fewer writes than bytes. Under the realtime pace the port holds a byte at most 1 ms of
// line time, so the writes are at least one per 1 ms and a byte of it.
TEST_F(Uart, PtyGetsTheBytesSentInBatches) {
    struct Case {
        const char* pace;
        bool realtime;
    };
    for (const Case& c : {Case{"--fast", false}, Case{"--realtime", true}}) {
        SCOPED_TRACE(c.pace);
        boot({c.pace});
        Peer peer(sim::uart::pty_path());
        furi_hal_console_disable();
        furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
        std::string sent;
        for (int i = 0; i < 600; ++i) {
            uint8_t byte = static_cast<uint8_t>('!' + i % 90);
            sent += static_cast<char>(byte);
            furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, &byte, 1);
        }
        EXPECT_EQ(peer.read_bytes(sent.size()), sent);
        const uint64_t byte_ns = 10ull * 1000000000ull / 115200;
        uint64_t writes = sim::uart::pty_writes();
        EXPECT_LE(writes, sent.size() / 8);
        if (c.realtime) {
            EXPECT_GE(writes, sent.size() * byte_ns / (sim::sched::HELD_LATE_NS + byte_ns));
        }
        furi_hal_console_enable();
        control::finish();
        booted_ = false;
    }
}

// What the port holds when the run ends reaches the peer, whatever ends it: a halt (as the
// watchdog, a timeout and a failed expectation end a run) or a signal.
int exit_peer_fd = -1;

void report_peer() {
    char buffer[64] = "peer got: ";
    size_t at = std::strlen(buffer);
    ssize_t n = ::read(exit_peer_fd, buffer + at, sizeof buffer - at - 2);
    at += n > 0 ? static_cast<size_t>(n) : 0;
    buffer[at++] = '\n';
    ssize_t ignored = ::write(2, buffer, at);
    (void)ignored;
}

void send_held_then_end(bool by_signal, const std::string& storage) {
    ASSERT_EQ(control::boot({"--uart-pacing", "off", "--storage", storage}), "");
    Peer peer(sim::uart::pty_path());
    furi_hal_console_disable();
    std::string bytes = "evidence";
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, reinterpret_cast<uint8_t*>(bytes.data()),
                     bytes.size());
    // Nothing has moved the clock or let the core go: the port still holds the bytes.
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 0) {
        std::fprintf(stderr, "the bytes were not held\n");
        std::_Exit(1);
    }
    exit_peer_fd = peer.fd();
    ::fcntl(exit_peer_fd, F_SETFL, O_NONBLOCK);
    sim::add_exit_cleanup(report_peer);
    if (by_signal) {
        std::raise(SIGTERM);
    }
    sim::set_ended_hook(sim::exit_process_with);
    sim::halt("the test ends the run");
}

TEST(UartEnd, HeldBytesReachThePeerOnEveryWayOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each child runs this test again and ends past every cleanup, so a folder it made itself
    // would stay: it takes the card folder this process made, which goes at its exit.
    const char* inherited = std::getenv("UART_END_STORAGE");
    const std::string storage = inherited != nullptr ? inherited : temp_dir();
    ::setenv("UART_END_STORAGE", storage.c_str(), 1);
    EXPECT_EXIT(send_held_then_end(false, storage), ::testing::ExitedWithCode(3),
                "peer got: evidence\n");
    EXPECT_EXIT(send_held_then_end(true, storage), ::testing::KilledBySignal(SIGTERM),
                "peer got: evidence\n");
    ::unsetenv("UART_END_STORAGE");
}

// A debugger's stop holds the core with no clock jump to come: the peer sees at once what the
// device sent before it.
TEST_F(Uart, ADebuggerStopGivesThePeerWhatWasHeld) {
    boot({"--uart-pacing", "off"});
    Peer peer(sim::uart::pty_path());
    furi_hal_console_disable();
    std::string bytes = "before the stop";
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, reinterpret_cast<uint8_t*>(bytes.data()),
                     bytes.size());
    pollfd p{peer.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "the bytes were not held";
    sim::sched::debugger_hold(true);
    char buffer[64] = {};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(::read(peer.fd(), buffer, sizeof buffer))),
              bytes);
    sim::sched::debugger_hold(false);
    furi_hal_console_enable();
}

TEST_F(Uart, RateIsReportedInThePtysSettings) {
    boot();
    Peer peer(sim::uart::pty_path());
    // Reads the settings anew on each call, since the device changes them while the peer holds the
    // pty open. Making the pty raw leaves its speed alone.
    auto speed = [&] {
        termios t;
        ::tcgetattr(peer.fd(), &t);
        return ::cfgetospeed(&t);
    };
    EXPECT_EQ(speed(), B230400); // the console's own rate
    furi_hal_console_disable();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
    EXPECT_EQ(speed(), B115200);
    EXPECT_EQ(sim::uart::baud(), 115200u);
    furi_hal_console_enable();
    EXPECT_EQ(speed(), B230400);
    EXPECT_EQ(sim::uart::baud(), 230400u);
}

TEST_F(Uart, ConsoleWritesTheLogWhileItOwnsTheLine) {
    boot();
    Peer peer(sim::uart::pty_path());
    furi_log_print_format(FURI_LOG_LEVEL_INFO, "test", "before %d", 1);
    std::string line = peer.read_bytes(1, 1000);
    line += peer.read_bytes(100, 50);
    EXPECT_NE(line.find("[I][test] before 1\r\n"), std::string::npos) << line;
    furi_hal_console_disable();
    furi_log_print_format(FURI_LOG_LEVEL_INFO, "test", "during");
    furi_hal_console_enable();
    furi_log_print_format(FURI_LOG_LEVEL_INFO, "test", "after");
    // One read after the other: the long wait is for the line's first byte, the short one for
    // the rest of it (as operands of one +, either could run first).
    std::string rest = peer.read_bytes(1, 1000);
    rest += peer.read_bytes(100, 50);
    EXPECT_EQ(rest.find("during"), std::string::npos);
    EXPECT_NE(rest.find("[I][test] after\r\n"), std::string::npos) << rest;
    std::string wire = sim::uart::transmitted();
    EXPECT_EQ(wire.find("during"), std::string::npos);
}

TEST_F(Uart, ConsoleIgnoresWhatItReceives) {
    boot({"--uart-pacing", "off"});
    sim::uart::receive_bytes("typed at the console");
    // With no callback installed, each of the 20 characters counts as ignored.
    EXPECT_EQ(sim::uart::counters().ignored, 20u);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    sim::uart::receive_bytes("x");
    furi_hal_console_enable();
    // Handing the line back leaves the counters alone; they are cleared when the line starts.
    EXPECT_EQ(sim::uart::counters().delivered, 1u);
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.bytes, "x");
}

// furi_hal_console_enable's promise: once it has returned, the callback is not running and
// will not run again, however busy the line is.
std::atomic<bool> handed_back{false};
std::atomic<int> late_calls{0};
// Shows that the callback really ran; without it, zero late calls would prove nothing.
std::atomic<int> calls{0};

void watch_for_late_calls(UartIrqEvent, uint8_t, void*) {
    calls++;
    // Checked at the end of the call: a call still running when enable returned is late too.
    sim::sched::charge(20000); // the call takes 20 us
    if (handed_back) {
        late_calls++;
    }
}

TEST_F(Uart, NoCallbackRunsAfterConsoleEnableReturns) {
    boot({"--uart-pacing", "off"});
    std::atomic<bool> stop{false};
    sim::sched::Thread feeder;
    // The feeder keeps bytes coming during the hand-over, so enable often has to wait for the
    // delivery lock held by a running call.
    feeder.start("peer", [&] {
        while (!stop) {
            sim::uart::receive_bytes("0123456789");
            sim::control::pass_ms(0.01); // zero line time: the peer's own pace
        }
    });
    for (int round = 0; round < 300; ++round) {
        // Must be cleared before the callback is installed, or rightful calls of the new round
        // would count as late.
        handed_back = false;
        furi_hal_console_disable();
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, watch_for_late_calls, nullptr);
        // The wait cycles through 50, 80, 110 and so on up to 230 us, so enable lands at different
        // points of the 20 us calls and of the feeder's pauses.
        sim::control::pass_ms((50 + round % 7 * 30) / 1000.0);
        furi_hal_console_enable();
        handed_back = true;
        // 30 us is longer than one call, so a call still running at the hand-over would end, and
        // be counted, within this window.
        sim::control::pass_ms(0.03);
    }
    // The feeder loops until this is set, so it must come before the join.
    stop = true;
    feeder.join();
    EXPECT_GT(calls.load(), 300);
    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_FALSE(sim::uart::callback_installed());
}

TEST_F(Uart, AuditCatchesALineNotHandedBack) {
    boot();
    control::start_app("none", [](void*) -> int32_t {
        furi_hal_console_disable();
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
        return 0;
    });
    ASSERT_TRUE(control::wait_app(1000));
    // Stopping the line detaches the callback but leaves its audit entry, so what the app forgot
    // is still reported.
    std::vector<std::string> leaks = control::finish();
    booted_ = false;
    // The entries are expected in the order they were acquired, and comparing the whole list also
    // rules out further leaks.
    EXPECT_EQ(leaks, (std::vector<std::string>{
                         "uart: UART 0 taken from the console and not given back",
                         "uart callback: receive callback of UART 0 still installed"}));
}

TEST_F(Uart, OutFileAndLink) {
    std::string dir = temp_dir();
    std::string link = dir + "/ttyFLIPPER";
    std::string out = dir + "/wire.bin";
    {
        // The inner block closes the stream, so this text is on disk before the boot opens the
        // file for appending.
        std::ofstream earlier(out);
        earlier << "earlier|";
    }
    boot({"--uart-link", link, "--uart-out", out});
    // readlink adds no terminating zero; the zeroed array with one byte held back supplies it.
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim::uart::pty_path());
    furi_log_print_format(FURI_LOG_LEVEL_INFO, "test", "logged");
    furi_hal_console_disable();
    uint8_t echo[] = {'e', 0, 'o'};
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, echo, sizeof echo);
    furi_hal_console_enable();
    control::finish();
    booted_ = false;
    std::string wire = read_file(out);
    EXPECT_EQ(wire.rfind("earlier|", 0), 0u);
    EXPECT_NE(wire.find("[I][test] logged\r\n"), std::string::npos);
    // The explicit length 3 keeps the zero byte, at which a plain literal would be cut to "e".
    EXPECT_EQ(wire.substr(wire.size() - 3), std::string("e\0o", 3));
    struct stat st;
    // lstat looks at the link itself; stat would also fail on a link left behind whose pty is
    // gone.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the run";
}

TEST_F(Uart, OptionAndCommandErrorsNameTheProblem) {
    std::string dir = temp_dir();
    std::string file = dir + "/plain";
    std::ofstream(file) << "x";
    // These boots are meant to fail, so they bypass the fixture's helper and booted_ stays false
    // until the real boot below.
    EXPECT_EQ(control::boot({"--uart-link", file}),
              "--uart-link: '" + file + "' exists and is not a symbolic link");
    EXPECT_EQ(control::boot({"--uart-pacing", "fast"}),
              "--uart-pacing: must be on or off, not 'fast'");
    EXPECT_EQ(control::boot({"--uart-out", dir + "/missing/out"}),
              "--uart-out: cannot write '" + dir + "/missing/out': no folder '" + dir +
                  "/missing'");
    boot({"--timeout", "100"});
    EXPECT_EQ(control::run_line("uart"), "usage: uart \"<bytes>\"");
    EXPECT_EQ(control::run_line("uart-file " + dir + "/absent"),
              "cannot read '" + dir + "/absent': No such file or directory");
    EXPECT_EQ(control::run_line("uart-file " + dir),
              "cannot read '" + dir + "': is a folder, not a file");
    EXPECT_EQ(control::run_line("uart-file /dev/zero"),
              "cannot read '/dev/zero': is not a regular file");
    // No callback is installed, so the command waits out the 100 ms set by --timeout and reports
    // it.
    EXPECT_EQ(control::run_line("uart \"x\""), "no app took UART 0 within 100 ms");
}

TEST_F(Uart, ScriptCommandsFeedTheAppsCallback) {
    std::string dir = temp_dir();
    std::ofstream(dir + "/bytes.bin", std::ios::binary) << std::string("f\0le", 4);
    boot({"--uart-pacing", "off"});
    // Installed before the commands run, because feeding waits for an app's callback.
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    // The doubled backslashes reach the command as escapes for it to decode: 7 bytes result, and
    // the file adds 4 to make the 11 checked below.
    EXPECT_EQ(control::run_line("uart \"a\\x1b[1m\\r\\n\""), "");
    EXPECT_EQ(control::run_line("uart-file " + dir + "/bytes.bin"), "");
    furi_hal_console_enable();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.bytes, std::string("a\x1b[1m\r\nf\0le", 11));
}

} // namespace
