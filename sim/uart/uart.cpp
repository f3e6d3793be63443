// UART 0 of the simulated device, the half that implements the contract: the line's pacing in
// both directions, the receive callback in the simulated interrupt context, and the console
// that writes the log to the line whenever no app has taken it.
//
// Receiving: every byte, from the pty or fed by a script or a test, is posted to the line's
// receive queue. The line's own thread ("uart-rx") gives each the next byte slot (10 bit times
// after the last one) and delivers it when the slot ends, in interrupt context; no thread that
// posts ever runs the app's callback, so a callback that never returns holds up only the line.
// Posting blocks while the queue is full, so the peer is held back instead of losing bytes
// before the app's buffer.
// Slots, in both directions, follow one another on absolute deadlines: a late wake-up is made
// up by the next byte instead of slowing the line for good.
// Each callback call happens under the delivery lock, which furi_hal_console_enable takes to
// detach the callback: once it has returned, no call is running and none can start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/device.h"
#include "sim/trace/trace.h"
#include "sim/uart/control.h"
#include "sim/uart/uart_host.h"

namespace sim::uart {
namespace {

// A byte that comes this soon after its slot has passed still counts as back to back with the
// one before: the host woke late, the line did not pause. A longer gap is an idle line.
constexpr uint64_t CATCH_UP_NS = 20'000'000;

// Enough history for any test; a long interactive run keeps only the latest.
constexpr size_t WIRE_HISTORY_MAX = 1u << 20;
constexpr size_t CALL_HISTORY_MAX = 16384;
// Bytes waiting on the receive queue at most; posting more waits for room. Small, so that the
// peer is held back by little more than a byte in the pipe (the next one is there when the
// line is free, without a round trip between the threads per byte).
constexpr size_t RX_QUEUE_MAX = 4;

struct Line {
    std::atomic<uint32_t> baud{CONSOLE_BAUD};
    std::atomic<bool> pacing{true};

    // The receive queue and its thread. posted and done count bytes since start: a byte's
    // ticket is posted after it was queued, and it has been delivered (or ignored) once done
    // has reached its ticket.
    std::mutex rx_mutex;
    std::condition_variable rx_changed;
    std::deque<std::pair<uint8_t, uint64_t>> rx_queue; // byte, when it was posted
    uint64_t rx_posted = 0;
    uint64_t rx_done = 0;
    bool rx_stop = true;
    std::thread rx_thread;
    uint64_t rx_free_ns = 0; // the rx thread's: where the next byte's slot starts at the earliest

    std::mutex delivery_mutex; // held across every callback call
    std::condition_variable callback_changed;
    FuriHalUartIrqCallback callback = nullptr;
    void* context = nullptr;
    bool running = false;
    Counters counters;

    std::mutex tx_mutex; // one transmission on the wire at a time
    uint64_t tx_free_ns = 0;

    std::mutex console_mutex;
    bool console_on = true;

    std::mutex history_mutex;
    std::string wire;
    std::deque<std::string> calls; // dropping the oldest must not cost a byte time
};

Line& line() {
    static Line instance;
    return instance;
}

Settings& stored_settings() {
    static Settings instance;
    return instance;
}

uint64_t byte_ns() {
    uint32_t baud = line().baud.load();
    return 10ull * 1000000000ull / (baud == 0 ? 1u : baud);
}

// Sleeps most of the way, then yields for the last stretch: pacing at 115200 baud needs
// better than the scheduler's sleep granularity.
void wait_until(uint64_t target_ns) {
    while (true) {
        uint64_t now = uptime_ns();
        if (now >= target_ns) {
            return;
        }
        uint64_t left = target_ns - now;
        if (left > 200000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(left - 100000));
        } else {
            std::this_thread::yield();
        }
    }
}

// Where a byte (or a run of bytes) that is ready at `now` starts on a line free from `free_ns`.
uint64_t slot_start(uint64_t now, uint64_t free_ns) {
    if (free_ns == 0) {
        return now; // nothing on the line since start
    }
    if (now <= free_ns) {
        return free_ns;
    }
    return now - free_ns <= CATCH_UP_NS ? free_ns : now;
}

void check_channel(const char* function, FuriHalUartId channel) {
    if (channel != FURI_HAL_UART_ID_USART1) {
        halt(std::string(function) + ": no UART channel " + std::to_string(channel));
    }
}

void check_thread(const char* function) {
    if (in_interrupt()) {
        halt(std::string(function) + ": called in interrupt context");
    }
}

void remember(const uint8_t* data, size_t size, bool is_call) {
    Line& l = line();
    std::lock_guard lock(l.history_mutex);
    l.wire.append(reinterpret_cast<const char*>(data), size);
    // Trimmed in halves, not byte by byte: moving a mebibyte on every byte sent would cost
    // more than the byte's line time.
    if (l.wire.size() > 2 * WIRE_HISTORY_MAX) {
        l.wire.erase(0, l.wire.size() - WIRE_HISTORY_MAX);
    }
    if (is_call) {
        l.calls.emplace_back(reinterpret_cast<const char*>(data), size);
        if (l.calls.size() > CALL_HISTORY_MAX) {
            l.calls.pop_front();
        }
    }
}

// Puts the bytes on the wire and returns once their line time has passed.
void transmit(const uint8_t* data, size_t size, bool is_call) {
    Line& l = line();
    std::lock_guard lock(l.tx_mutex);
    uint64_t start =
        l.pacing ? slot_start(uptime_ns(), l.tx_free_ns) : std::max(uptime_ns(), l.tx_free_ns);
    uint64_t end = start + size * byte_ns();
    trace::uart_sent(data, size, start, l.baud);
    host_write(data, size);
    remember(data, size, is_call);
    l.tx_free_ns = end;
    if (l.pacing) {
        wait_until(end);
    }
}

// The console's log sink: each line goes out as the device prints it on its serial port.
void console_sink(const std::string& text) {
    Line& l = line();
    std::lock_guard lock(l.console_mutex);
    if (!l.console_on) {
        return;
    }
    {
        std::lock_guard delivery(l.delivery_mutex);
        if (!l.running) {
            return;
        }
    }
    std::string out = text + "\r\n";
    transmit(reinterpret_cast<const uint8_t*>(out.data()), out.size(), false);
}

void deliver(uint8_t byte) {
    Line& l = line();
    std::lock_guard lock(l.delivery_mutex);
    if (!l.running || l.callback == nullptr) {
        ++l.counters.ignored;
        return;
    }
    IrqContext irq("UART 0's receive callback");
    ++l.counters.delivered;
    l.callback(UART_IRQ_EVENT_RXNE, byte, l.context);
}

// The line's receiving end: takes the queued bytes in order, each at its slot.
void rx_loop() {
    set_thread_name("uart-rx");
    Line& l = line();
    std::unique_lock lock(l.rx_mutex);
    while (true) {
        l.rx_changed.wait(lock, [&] { return l.rx_stop || !l.rx_queue.empty(); });
        if (l.rx_stop) {
            return;
        }
        auto [byte, posted] = l.rx_queue.front();
        l.rx_queue.pop_front();
        l.rx_changed.notify_all();
        lock.unlock();
        if (l.pacing) {
            // The byte is in once its ten bit times after the slot's start have passed.
            uint64_t in = slot_start(posted, l.rx_free_ns) + byte_ns();
            wait_until(in);
            trace::uart_received(byte, in, l.baud);
            deliver(byte);
            l.rx_free_ns = in;
        } else {
            trace::uart_received(byte, uptime_ns(), l.baud);
            deliver(byte);
        }
        lock.lock();
        ++l.rx_done;
        l.rx_changed.notify_all();
    }
}

// Detaches the callback; the audit entry goes with it only when the app hands the line back.
void detach(bool release_audit) {
    Line& l = line();
    std::lock_guard lock(l.delivery_mutex);
    if (l.callback != nullptr && release_audit) {
        audit_release("uart callback", &l.callback);
    }
    l.callback = nullptr;
    l.context = nullptr;
    l.callback_changed.notify_all();
}

} // namespace

Settings& settings() {
    return stored_settings();
}

void line_start(const Settings& options) {
    Line& l = line();
    l.baud = CONSOLE_BAUD;
    l.pacing = options.pacing;
    {
        std::lock_guard rx(l.rx_mutex);
        l.rx_free_ns = 0;
        l.rx_queue.clear();
        l.rx_posted = 0;
        l.rx_done = 0;
        l.rx_stop = false;
    }
    {
        std::lock_guard tx(l.tx_mutex);
        l.tx_free_ns = 0;
    }
    {
        std::lock_guard lock(l.delivery_mutex);
        l.callback = nullptr;
        l.context = nullptr;
        l.counters = Counters{};
        l.running = true;
    }
    {
        std::lock_guard lock(l.console_mutex);
        l.console_on = true;
    }
    {
        std::lock_guard lock(l.history_mutex);
        l.wire.clear();
        l.calls.clear();
    }
    log_add_sink(console_sink);
}

void line_stop() {
    Line& l = line();
    log_remove_sink(console_sink);
    detach(false);
    {
        std::lock_guard lock(l.delivery_mutex);
        l.running = false;
        l.callback_changed.notify_all();
    }
    {
        std::lock_guard lock(l.rx_mutex);
        l.rx_stop = true;
        l.rx_queue.clear();
        l.rx_changed.notify_all();
    }
    if (l.rx_thread.joinable()) {
        l.rx_thread.join();
    }
}

bool post(const uint8_t* data, size_t size, uint64_t deadline_ns, uint64_t& ticket) {
    Line& l = line();
    std::unique_lock lock(l.rx_mutex);
    // The receiving thread starts with the first byte, so that a run without input, and the
    // boot, pay nothing for it.
    if (!l.rx_stop && !l.rx_thread.joinable()) {
        l.rx_thread = std::thread(rx_loop);
    }
    for (size_t i = 0; i < size; ++i) {
        auto room = [&] { return l.rx_stop || l.rx_queue.size() < RX_QUEUE_MAX; };
        if (deadline_ns == 0) {
            l.rx_changed.wait(lock, room);
        } else if (!l.rx_changed.wait_for(
                       lock,
                       std::chrono::nanoseconds(deadline_ns - std::min(deadline_ns, uptime_ns())),
                       room)) {
            ticket = l.rx_posted;
            return false;
        }
        if (l.rx_stop) {
            break;
        }
        l.rx_queue.emplace_back(data[i], uptime_ns());
        ++l.rx_posted;
        l.rx_changed.notify_all();
    }
    ticket = l.rx_posted;
    return true;
}

bool wait_delivered(uint64_t ticket, uint64_t deadline_ns) {
    Line& l = line();
    std::unique_lock lock(l.rx_mutex);
    auto done = [&] { return l.rx_stop || l.rx_done >= ticket; };
    if (deadline_ns == 0) {
        l.rx_changed.wait(lock, done);
        return true;
    }
    return l.rx_changed.wait_for(
        lock, std::chrono::nanoseconds(deadline_ns - std::min(deadline_ns, uptime_ns())), done);
}

void receive(uint8_t byte) {
    uint64_t ticket = 0;
    post(&byte, 1, 0, ticket);
}

bool wait_for_app(uint32_t timeout_ms) {
    Line& l = line();
    std::unique_lock lock(l.delivery_mutex);
    return l.callback_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return l.callback != nullptr || !l.running;
    }) && l.callback != nullptr;
}

std::string status() {
    Line& l = line();
    std::string owner = "app";
    {
        // Held while the app's receive callback runs, which may never return: the status
        // line then says the app has the line without waiting.
        std::unique_lock lock(l.delivery_mutex, std::defer_lock);
        int tries = 0;
        while (!lock.try_lock() && ++tries < 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (lock.owns_lock()) {
            owner = l.callback != nullptr ? "app" : "console";
        }
    }
    return "UART0 " + host_path() + " " + std::to_string(l.baud.load()) + " " + owner;
}

std::string pty_path() {
    return host_path();
}

std::string feed(const std::string& bytes, uint32_t timeout_ms) {
    if (!wait_for_app(timeout_ms)) {
        return "no app took UART 0 within " + std::to_string(timeout_ms) + " ms";
    }
    receive_bytes(bytes);
    return "";
}

void receive_bytes(const std::string& bytes) {
    uint64_t ticket = 0;
    post(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, ticket);
    wait_delivered(ticket, 0);
}

void post_bytes(const std::string& bytes) {
    uint64_t ticket = 0;
    post(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), uptime_ns() + 50'000'000,
         ticket);
}

std::string transmitted() {
    Line& l = line();
    std::lock_guard lock(l.history_mutex);
    size_t size = l.wire.size();
    return size > WIRE_HISTORY_MAX ? l.wire.substr(size - WIRE_HISTORY_MAX) : l.wire;
}

std::vector<std::string> tx_calls() {
    Line& l = line();
    std::lock_guard lock(l.history_mutex);
    return {l.calls.begin(), l.calls.end()};
}

Counters counters() {
    Line& l = line();
    std::lock_guard lock(l.delivery_mutex);
    return l.counters;
}

uint32_t baud() {
    return line().baud.load();
}

bool console_enabled() {
    Line& l = line();
    std::lock_guard lock(l.console_mutex);
    return l.console_on;
}

bool callback_installed() {
    Line& l = line();
    std::lock_guard lock(l.delivery_mutex);
    return l.callback != nullptr;
}

} // namespace sim::uart

using sim::uart::line;

extern "C" void furi_hal_uart_set_br(FuriHalUartId channel, uint32_t baud) {
    sim::uart::check_thread("furi_hal_uart_set_br");
    sim::uart::check_channel("furi_hal_uart_set_br", channel);
    if (baud == 0) {
        sim::halt("furi_hal_uart_set_br: baud rate 0");
    }
    line().baud = baud;
    sim::uart::host_set_baud(baud);
}

extern "C" void furi_hal_uart_set_irq_cb(FuriHalUartId channel, FuriHalUartIrqCallback callback,
                                         void* context) {
    sim::uart::check_thread("furi_hal_uart_set_irq_cb");
    sim::uart::check_channel("furi_hal_uart_set_irq_cb", channel);
    if (callback == nullptr) {
        sim::uart::detach(true);
        return;
    }
    auto& l = line();
    std::lock_guard lock(l.delivery_mutex);
    if (l.callback == nullptr) {
        sim::audit_acquire("uart callback", &l.callback,
                           "receive callback of UART 0 still installed");
    }
    l.callback = callback;
    l.context = context;
    l.callback_changed.notify_all();
}

extern "C" void furi_hal_uart_tx(FuriHalUartId channel, uint8_t* buffer, size_t size) {
    sim::uart::check_thread("furi_hal_uart_tx");
    sim::uart::check_channel("furi_hal_uart_tx", channel);
    sim::uart::transmit(buffer, size, true);
}

extern "C" void furi_hal_console_disable(void) {
    sim::uart::check_thread("furi_hal_console_disable");
    auto& l = line();
    // Waits for a log line being written: from the return on, the console stays silent.
    std::lock_guard lock(l.console_mutex);
    if (l.console_on) {
        sim::audit_acquire("uart", &l, "UART 0 taken from the console and not given back");
    }
    l.console_on = false;
}

extern "C" void furi_hal_console_enable(void) {
    sim::uart::check_thread("furi_hal_console_enable");
    auto& l = line();
    sim::uart::detach(true);
    std::lock_guard lock(l.console_mutex);
    l.baud = sim::uart::CONSOLE_BAUD;
    sim::uart::host_set_baud(sim::uart::CONSOLE_BAUD);
    if (!l.console_on) {
        sim::audit_release("uart", &l);
    }
    l.console_on = true;
}
