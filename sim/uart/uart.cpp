// UART 0 of the simulated device, the half that implements the contract: the line's pacing in
// both directions, the receive callback in the simulated interrupt context, and the console
// that writes the log to the line whenever no app has taken it.
//
// Receiving: every byte, from the pty or fed by a script or a test, joins the line's receive
// queue; an interrupt on the core's timeline takes one byte at a time into the app's callback
// at the end of its slot (its stop bit), each slot ten bit times after the one before, or
// ten bit times from the moment it came when the line was idle. The feeder waits until its
// bytes are in, so a peer is held back instead of losing bytes before the app's buffer.
// Transmitting: a transmission starts when the line is free, at the simulated time of the call
// or after the bytes still going out, and the caller waits on the core for its line time.
// Each callback call happens under the delivery lock, which furi_hal_console_enable takes to
// detach it: once it has returned, no call is running and none can start.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <mutex>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/uart/control.h"
#include "sim/uart/serial_port.h"
#include "sim/uart/uart_service.h"

namespace sim::uart {
namespace {

// Enough history for any test; a long interactive run keeps only the latest.
constexpr size_t WIRE_HISTORY_MAX = 1u << 20;
constexpr size_t CALL_HISTORY_MAX = 16384;

struct Line {
    std::atomic<uint32_t> baud{CONSOLE_BAUD};
    std::atomic<bool> pacing{true};

    std::mutex rx_mutex;                // guards the receive queue
    std::deque<uint8_t> rx_queue;       // bytes waiting for their slot, the first one on the wire
    bool rx_busy = false;               // a byte's slot is on the timeline
    uint64_t rx_delivered = 0;          // bytes taken off the queue since boot
    uint64_t rx_queued = 0;             // bytes put on it since boot
    std::multiset<uint64_t> rx_targets; // the rx_delivered counts that feeders wait for
    sim::sched::WaitList rx_drained;    // feeders on the core wait here
    std::condition_variable rx_host;    // and host threads (the pty reader) here

    std::mutex delivery_mutex; // held across every callback call
    sim::sched::WaitList callback_changed;
    FuriHalUartIrqCallback callback = nullptr;
    void* context = nullptr;
    bool running = false;
    Counters counters;

    sim::sched::Mutex tx_mutex; // one transmission on the wire at a time
    uint64_t tx_free_ns = 0;

    sim::sched::Mutex console_mutex;    // held across a line's transmission
    std::atomic<bool> console_on{true}; // written under console_mutex, read anywhere

    std::mutex history_mutex;
    std::string wire;
    std::deque<std::string> calls; // dropping the oldest must not cost a byte time

    // The host port while the line runs: bytes sent go there, and its receive queue is served.
    std::atomic<SerialPort*> port{nullptr};
    // The port's pushes still on the line (under rx_mutex): the rx_delivered count that lets
    // each go on, and its byte count.
    std::deque<std::pair<uint64_t, size_t>> port_waits;
    // Counts the line's starts: a slot still on the timeline from an earlier boot (its port
    // closed without waiting for it) finds the count moved on and does nothing.
    std::atomic<uint64_t> boot{0};
};

Line& line() {
    return device_part<Line>();
}

// The options given for the next boot.
struct StoredSettings {
    Settings settings;
};

uint64_t byte_ns() {
    uint32_t baud = line().baud.load();
    return 10ull * 1000000000ull / (baud == 0 ? 1u : baud);
}

// The line idles high from power-on, and a receiver finds a frame by its start bit's falling
// edge: no frame starts before the line has been idle one bit time, so that one sent or fed
// at boot is seen (and traced) after the idle level.
uint64_t first_start_ns() {
    return byte_ns() / 10;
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

// Puts the bytes on the wire and returns once their line time has passed (at once in
// interrupt context, which cannot wait: the bytes still take their time on the wire).
void transmit_locked(const uint8_t* data, size_t size, bool is_call) {
    Line& l = line();
    uint64_t start = std::max({uptime_ns(), l.tx_free_ns, first_start_ns()});
    uint64_t end = l.pacing ? start + size * byte_ns() : start;
    observers().uart_sent.publish(data, size, start, l.baud, is_call);
    if (SerialPort* port = l.port.load();
        port != nullptr && port->send(data, size, sched::realtime())) {
        sched::output_held();
    }
    remember(data, size, is_call);
    l.tx_free_ns = end;
    if (l.pacing && !in_interrupt()) {
        sched::sleep_until(end);
    }
}

void transmit(const uint8_t* data, size_t size, bool is_call) {
    if (in_interrupt()) {
        transmit_locked(data, size, is_call);
        return;
    }
    std::lock_guard lock(line().tx_mutex);
    transmit_locked(data, size, is_call);
}

void console_line(const std::string& text) {
    Line& l = line();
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

// The console's log sink: each line goes out as the device prints it on its serial port.
// A line logged in interrupt context goes out without waiting for the console's lock.
void console_sink(const std::string& text) {
    if (in_interrupt()) {
        console_line(text);
        return;
    }
    std::lock_guard lock(line().console_mutex);
    console_line(text);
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

// The bytes of the port's pushes that are all in now; rx_mutex is held.
size_t release_port_waits(Line& l) {
    size_t count = 0;
    while (!l.port_waits.empty() && l.port_waits.front().first <= l.rx_delivered) {
        count += l.port_waits.front().second;
        l.port_waits.pop_front();
    }
    return count;
}

// The receive interrupt at the end of the first queued byte's slot: the byte goes to the app
// and the next one, if any, takes the following slot.
void slot_end(uint64_t boot) {
    Line& l = line();
    if (boot != l.boot.load()) {
        return; // a slot of an earlier boot, whose bytes went with it
    }
    uint8_t byte;
    bool more;
    bool reached; // a feeder's last byte: waking feeders at every byte would cost a host
                  // thread switch a byte
    size_t port_in = 0;
    {
        std::lock_guard lock(l.rx_mutex);
        byte = l.rx_queue.front();
        l.rx_queue.pop_front();
        ++l.rx_delivered;
        more = !l.rx_queue.empty();
        l.rx_busy = more;
        reached = !more || l.rx_targets.count(l.rx_delivered) != 0;
        port_in = release_port_waits(l);
    }
    uint64_t now = uptime_ns();
    observers().uart_received.publish(byte, now, l.baud);
    deliver(byte);
    if (more) {
        sched::at(now + byte_ns(), [boot] { slot_end(boot); });
    }
    if (reached) {
        l.rx_drained.notify_all();
        l.rx_host.notify_all();
    }
    if (SerialPort* port = l.port.load(); port != nullptr && port_in > 0) {
        port->received().taken_in(port_in);
    }
}

// A feeder waits until rx_delivered reaches `count`; slot_end wakes it when it does.
void add_target(uint64_t count) {
    Line& l = line();
    std::lock_guard lock(l.rx_mutex);
    l.rx_targets.insert(count);
}

void remove_target(uint64_t count) {
    Line& l = line();
    std::lock_guard lock(l.rx_mutex);
    l.rx_targets.erase(l.rx_targets.find(count));
}

// On the core: queues the bytes; returns the count queued since boot once they are in.
uint64_t enqueue(const std::string& bytes) {
    Line& l = line();
    std::lock_guard lock(l.rx_mutex);
    for (char c : bytes) {
        l.rx_queue.push_back(static_cast<uint8_t>(c));
    }
    l.rx_queued += bytes.size();
    if (!l.rx_busy && !l.rx_queue.empty()) {
        l.rx_busy = true;
        sched::at(std::max(uptime_ns(), first_start_ns()) + byte_ns(),
                  [boot = l.boot.load()] { slot_end(boot); });
    }
    return l.rx_queued;
}

bool delivered_up_to(uint64_t count) {
    Line& l = line();
    std::lock_guard lock(l.rx_mutex);
    return l.rx_delivered >= count;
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

// Zero line time (--uart-pacing off): each byte is in at once.
void deliver_at_once(const std::string& bytes) {
    Line& l = line();
    for (char c : bytes) {
        observers().uart_received.publish(static_cast<uint8_t>(c), uptime_ns(), l.baud);
        IrqContext irq("UART 0's receive callback");
        deliver(static_cast<uint8_t>(c));
    }
}

// On the core, when the port's doorbell has rung: what the peer sent joins the line at the
// simulated time it is served, and the port's pushers go on once it is in.
void serve_port() {
    Line& l = line();
    SerialPort* port = l.port.load();
    if (port == nullptr) {
        return;
    }
    std::string bytes = port->received().take();
    if (bytes.empty()) {
        return;
    }
    for (char c : bytes) {
        observers().uart_peer_byte.publish(static_cast<uint8_t>(c));
    }
    if (!l.pacing) {
        deliver_at_once(bytes);
        port->received().taken_in(bytes.size());
        return;
    }
    uint64_t count = enqueue(bytes);
    std::lock_guard lock(l.rx_mutex);
    l.port_waits.emplace_back(count, bytes.size());
}

void flush_port() {
    Device* device = current_device_if_any();
    Line* l = device == nullptr ? nullptr : device->part_if_made<Line>();
    if (SerialPort* port = l == nullptr ? nullptr : l->port.load(); port != nullptr) {
        port->flush(sched::realtime());
    }
}

// From a host thread that is not a context (the interactive front end): the bytes join the
// line on the core, and the caller waits here until they are in.
void receive_off_core(const std::string& bytes) {
    Line& l = line();
    uint64_t count = 0;
    bool queued = false;
    sched::call([&] {
        if (!l.pacing) {
            deliver_at_once(bytes);
            return;
        }
        count = enqueue(bytes);
        add_target(count);
        queued = true;
    });
    if (!queued) {
        return;
    }
    {
        std::unique_lock lock(l.rx_mutex);
        l.rx_host.wait(lock, [&] { return l.rx_delivered >= count; });
    }
    remove_target(count);
}

} // namespace

Settings& settings() {
    return device_part<StoredSettings>().settings;
}

void line_start(const Settings& options, SerialPort* port) {
    Line& l = line();
    l.baud = CONSOLE_BAUD;
    l.pacing = options.pacing;
    {
        std::lock_guard rx(l.rx_mutex);
        ++l.boot;
        // Bytes of an earlier boot still on the timeline are dropped; their feeders go on.
        l.rx_delivered += l.rx_queue.size();
        l.rx_queue.clear();
        l.rx_busy = false;
        l.port_waits.clear();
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
    if (port != nullptr) {
        l.port = port;
        // The port's pusher rings from its own host thread, which is none of the device's.
        port->received().open([&device = current_device()] {
            DeviceScope scope(device);
            sched::post(serve_port);
        });
        // Whatever ends the run, the peer gets what the device sent.
        sched::add_flush(flush_port);
    }
    observers().log_line.subscribe(console_sink);
}

void line_stop() {
    Line& l = line();
    observers().log_line.unsubscribe(console_sink);
    detach(false);
    {
        std::lock_guard lock(l.delivery_mutex);
        l.running = false;
    }
    l.callback_changed.notify_all();
    if (SerialPort* port = l.port.load(); port != nullptr) {
        sched::remove_flush(flush_port);
        port->received().close();
        port->flush(sched::realtime());
        l.port = nullptr;
    }
}

void receive(uint8_t byte) {
    receive_bytes(std::string(1, static_cast<char>(byte)));
}


bool wait_for_app(uint32_t timeout_ms) {
    Line& l = line();
    auto taken = [&] {
        std::lock_guard lock(l.delivery_mutex);
        return l.callback != nullptr || !l.running;
    };
    sched::wait_until(l.callback_changed, sched::deadline_after_ms(timeout_ms, false), taken);
    std::lock_guard lock(l.delivery_mutex);
    return l.callback != nullptr;
}

std::string status() {
    Line& l = line();
    std::string owner = "app";
    {
        // Held while the app's receive callback runs, which may never return: the status
        // line (asked from off the core) then says the app has the line without waiting.
        std::unique_lock lock(l.delivery_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            owner = l.callback != nullptr ? "app" : "console";
        }
    }
    return "UART0 " + pty_path() + " " + std::to_string(l.baud.load()) + " " + owner;
}

std::string pty_path() {
    SerialPort* port = line().port.load();
    return port == nullptr ? "" : port->path();
}

std::string feed(const std::string& bytes, uint32_t timeout_ms) {
    if (!wait_for_app(timeout_ms)) {
        return "no app took UART 0 within " + std::to_string(timeout_ms) + " ms";
    }
    receive_bytes(bytes);
    return "";
}

void receive_bytes(const std::string& bytes) {
    receive_bytes_until(bytes, sched::NEVER);
}

size_t receive_bytes_until(const std::string& bytes, uint64_t deadline_ns) {
    Line& l = line();
    if (!sched::is_context()) {
        receive_off_core(bytes); // the interactive front end
        return bytes.size();
    }
    size_t at = 0;
    if (!l.pacing) {
        // Zero line time: each byte is in at once.
        for (; at < bytes.size() && uptime_ns() < deadline_ns; ++at) {
            deliver_at_once(bytes.substr(at, 1));
        }
        return at;
    }
    // In chunks, so that a long feed does not hold the whole input on the timeline at once,
    // and no more than reach the deadline: the last byte fed ends at or just after it.
    constexpr size_t CHUNK = 256;
    while (at < bytes.size()) {
        uint64_t now = uptime_ns();
        if (now >= deadline_ns) {
            break;
        }
        uint64_t fit = deadline_ns == sched::NEVER ? CHUNK : (deadline_ns - now) / byte_ns() + 1;
        size_t count = static_cast<size_t>(std::min<uint64_t>({CHUNK, fit, bytes.size() - at}));
        uint64_t queued = enqueue(bytes.substr(at, count));
        add_target(queued);
        sched::wait_until(l.rx_drained, sched::NEVER, [&] { return delivered_up_to(queued); });
        remove_target(queued);
        at += count;
    }
    return at;
}

void post_bytes(const std::string& bytes) {
    // Typed keys: they join the line at the simulated time the core serves them, and the
    // typist does not wait for their line time.
    sched::post([bytes] {
        if (!line().pacing) {
            deliver_at_once(bytes);
            return;
        }
        enqueue(bytes);
    });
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
    return line().console_on.load();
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
    if (sim::uart::SerialPort* port = line().port.load(); port != nullptr) {
        port->set_baud(baud);
    }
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
    if (sim::uart::SerialPort* port = l.port.load(); port != nullptr) {
        port->set_baud(sim::uart::CONSOLE_BAUD);
    }
    if (!l.console_on) {
        sim::audit_release("uart", &l);
    }
    l.console_on = true;
}
