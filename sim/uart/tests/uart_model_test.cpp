// UART 0's model against a fake host port: no pty, no runner. What a peer pushes into the
// port's queue reaches the app's callback at the line rate, and the pusher is held until it
// is in; what the app sends reaches the port, held output is flushed with the core's ports;
// the rate and the path come from the port; stopping the line lets a waiting pusher go.
// Each test has a device of its own; one runs two at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/uart/control.h"
#include "sim/uart/serial_port.h"
#include "sim/uart/uart_service.h"

namespace {

class FakePort final : public sim::uart::SerialPort {
  public:
    bool send(const uint8_t* data, size_t size, bool) override {
        std::lock_guard lock(mutex);
        bool first = held.empty();
        held.append(reinterpret_cast<const char*>(data), size);
        return first;
    }
    void flush(bool) override {
        std::lock_guard lock(mutex);
        if (!held.empty()) {
            flushed.push_back(held);
            held.clear();
        }
    }
    void set_baud(uint32_t rate) override { baud = rate; }
    std::string path() override { return "fake0"; }

    std::mutex mutex;
    std::string held;
    std::vector<std::string> flushed;
    std::atomic<uint32_t> baud{0};
};

struct Received {
    std::mutex mutex;
    std::string bytes;
    std::vector<uint64_t> at_ns;
    std::atomic<int> outside_interrupt{0};
};

void record_byte(UartIrqEvent, uint8_t data, void* context) {
    auto* r = static_cast<Received*>(context);
    if (!sim::in_interrupt()) {
        r->outside_interrupt++;
    }
    std::lock_guard lock(r->mutex);
    r->bytes += static_cast<char>(data);
    r->at_ns.push_back(sim::uptime_ns());
}

class UartModel : public ::testing::Test {
  protected:
    void SetUp() override { sim::uart::line_start(sim::uart::Settings{}, &port); }
    void TearDown() override {
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, nullptr, nullptr);
        sim::uart::line_stop();
        // The test's thread leaves this device's core before the device goes, so that the
        // next test's device finds it no context of a core that is no more.
        sim::sched::leave_core();
    }

    sim::Device device;
    sim::DeviceScope scope{device};
    FakePort port;
    Received received;
};

TEST_F(UartModel, PushedBytesReachTheCallbackAtTheLineRateAndHoldThePusher) {
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    std::string input;
    for (int i = 0; i < 100; ++i) {
        input += static_cast<char>(i);
    }
    uint64_t start = sim::uptime_ns();
    std::atomic<bool> pushed{false};
    std::atomic<size_t> seen_when_pushed{0};
    std::atomic<bool> returned{false};
    std::thread peer([&] {
        bool in =
            port.received().push(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        {
            std::lock_guard lock(received.mutex);
            seen_when_pushed = received.bytes.size();
        }
        pushed = in;
        returned = true;
    });
    // This context waits on the core meanwhile, so that the clock moves to each byte's slot.
    while (!returned) {
        sim::sched::sleep_until(sim::sched::now_ns() + 1000000);
    }
    peer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(seen_when_pushed, input.size()) << "the push returned before its bytes were in";
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.bytes, input);
    EXPECT_EQ(received.outside_interrupt, 0);
    const uint64_t byte_ns = 10ull * 1000000000ull / 115200;
    for (size_t i = 1; i < received.at_ns.size(); ++i) {
        ASSERT_EQ(received.at_ns[i] - received.at_ns[i - 1], byte_ns) << "byte " << i;
    }
    ASSERT_FALSE(received.at_ns.empty());
    EXPECT_GE(received.at_ns[0], start + byte_ns);
}

TEST_F(UartModel, SentBytesReachThePortAndAreFlushedWithTheCoresPorts) {
    furi_hal_console_disable();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 921600);
    EXPECT_EQ(port.baud.load(), 921600u);
    uint8_t hello[] = {'h', 'i'};
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, hello, sizeof hello);
    uint8_t more[] = {'!'};
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, more, sizeof more);
    sim::sched::flush_ports();
    {
        std::lock_guard lock(port.mutex);
        ASSERT_EQ(port.flushed.size(), 1u);
        EXPECT_EQ(port.flushed[0], "hi!");
        EXPECT_TRUE(port.held.empty());
    }
    EXPECT_EQ(sim::uart::pty_path(), "fake0");
    EXPECT_EQ(sim::uart::status(), "UART0 fake0 921600 console");
    furi_hal_console_enable();
    EXPECT_EQ(port.baud.load(), sim::uart::CONSOLE_BAUD);
}

TEST_F(UartModel, StoppingTheLineLetsAWaitingPusherGoAndRefusesMore) {
    // No callback and a slow line: the bytes take a while on the timeline, and the pusher
    // waits for them meanwhile.
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 300);
    std::atomic<int> result{-1};
    std::string input(64, 'x');
    std::thread peer([&] {
        result = port.received().push(reinterpret_cast<const uint8_t*>(input.data()), input.size())
                     ? 1
                     : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim::uart::line_stop();
    peer.join();
    EXPECT_EQ(result, 0);
    uint8_t late = 'y';
    EXPECT_FALSE(port.received().push(&late, 1));
    sim::uart::line_start(sim::uart::Settings{}, &port); // for TearDown
}

// A line stopped with bytes still on the timeline, and started again: the earlier boot's slots
// take nothing of the next boot's bytes, which arrive once each, a byte time apart.
TEST_F(UartModel, ABootsSlotsEndWithIt) {
    const uint32_t rate = 9600;
    const uint64_t byte_ns = 10ull * 1000000000ull / rate;
    // Pushes from a peer's thread while this context waits on the core, until the push has
    // returned or the callback has seen `until` bytes.
    struct Pusher {
        std::atomic<bool> returned{false};
        std::thread thread;
    };
    auto push_and_wait = [&](Pusher& pusher, const std::string& bytes, size_t until) {
        pusher.thread = std::thread([&pusher, &bytes, this] {
            port.received().push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            pusher.returned = true;
        });
        while (!pusher.returned) {
            {
                std::lock_guard lock(received.mutex);
                if (received.bytes.size() >= until) {
                    return;
                }
            }
            sim::sched::sleep_until(sim::sched::now_ns() + byte_ns / 2);
        }
    };
    const std::string old_bytes(32, 'o');
    const std::string new_bytes = "fresh";
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, rate);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    Pusher first;
    push_and_wait(first, old_bytes, 2);
    sim::uart::line_stop(); // bytes of this boot are still on the line
    first.thread.join();

    sim::uart::line_start(sim::uart::Settings{}, &port);
    {
        std::lock_guard lock(received.mutex);
        received.bytes.clear();
        received.at_ns.clear();
    }
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, rate);
    furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &received);
    Pusher second;
    push_and_wait(second, new_bytes, SIZE_MAX);
    second.thread.join();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.bytes, new_bytes);
    for (size_t i = 1; i < received.at_ns.size(); ++i) {
        EXPECT_EQ(received.at_ns[i] - received.at_ns[i - 1], byte_ns) << "byte " << i;
    }
}

// Two devices in one process at the same time, each with its own line, port, rate and app
// callback: each app gets its own peer's bytes only, at its own line's rate.
TEST(UartTwoDevices, RunAtOnceAndShareNoLine) {
    struct Run {
        uint32_t rate;
        std::string bytes;
        Received received;
        std::string sent_to_port;
    };
    Run runs[2] = {{115200, std::string(40, 'a'), {}, {}}, {9600, std::string(25, 'b'), {}, {}}};
    auto device_thread = [](Run& run) {
        sim::Device device;
        sim::DeviceScope scope(device);
        FakePort port;
        sim::uart::line_start(sim::uart::Settings{}, &port);
        furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, run.rate);
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, record_byte, &run.received);
        std::atomic<bool> returned{false};
        std::thread peer([&] {
            port.received().push(reinterpret_cast<const uint8_t*>(run.bytes.data()),
                                 run.bytes.size());
            returned = true;
        });
        while (!returned) {
            sim::sched::sleep_until(sim::sched::now_ns() + 1000000);
        }
        peer.join();
        furi_hal_console_disable();
        furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, reinterpret_cast<uint8_t*>(run.bytes.data()), 1);
        sim::sched::flush_ports();
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, nullptr, nullptr);
        furi_hal_console_enable();
        sim::uart::line_stop();
        {
            std::lock_guard lock(port.mutex);
            for (const std::string& batch : port.flushed) {
                run.sent_to_port += batch;
            }
        }
        // Off the core before the device goes: a context that leaves only as its thread ends
        // would look for a core in a device that is no more.
        sim::sched::leave_core();
    };
    std::thread first(device_thread, std::ref(runs[0]));
    std::thread second(device_thread, std::ref(runs[1]));
    first.join();
    second.join();
    for (Run& run : runs) {
        std::lock_guard lock(run.received.mutex);
        EXPECT_EQ(run.received.bytes, run.bytes);
        const uint64_t byte_ns = 10ull * 1000000000ull / run.rate;
        for (size_t i = 1; i < run.received.at_ns.size(); ++i) {
            ASSERT_EQ(run.received.at_ns[i] - run.received.at_ns[i - 1], byte_ns) << run.rate;
        }
        EXPECT_EQ(run.sent_to_port, run.bytes.substr(0, 1));
    }
}

} // namespace
