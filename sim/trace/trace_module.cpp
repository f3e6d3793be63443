// --trace FILE.vcd and --uart-log FILE: the runner module that opens them, and a subscriber of
// the levels and bytes the pins and UART 0 publish on the device's bus (sim/core/observers.h).
//
// The events arrive from several threads and not quite in time order: the stimulus may play an
// edge a little late, and a transmission reports its frames before they have gone out. So
// changes wait in a queue ordered by time and are written once they are older than a horizon
// no thread lags behind by; a background thread writes them, and the quiet bursts of the UART
// log, every few milliseconds, so both files can be followed while the device runs.
//
// Both files are opened at start but emptied and written only once the whole device has
// booted: a boot that fails later (another output refused) leaves them as they were. A trace
// named *.vcd.gz is written gzip-compressed; its reader sees the changes a block at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>

#include "sim/device.h"
#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/host/output_file.h"
#include "sim/module.h"
#include "sim/runner/session.h"
#include "sim/trace/gzip_stream.h"
#include "sim/trace/uart_log.h"
#include "sim/trace/vcd_writer.h"

namespace sim::trace {
namespace {

constexpr uint64_t HORIZON_NS = 200'000'000;
constexpr auto FLUSH_EVERY = std::chrono::milliseconds(20);

enum Signal : size_t { C0, C1, UART0_RX, UART0_TX };

struct Change {
    uint64_t ns;
    uint64_t order; // keeps changes at the same time in the order they were reported
    size_t signal;
    bool high;
    bool operator>(const Change& other) const {
        return ns != other.ns ? ns > other.ns : order > other.order;
    }
};

struct Settings {
    std::string vcd_path;
    std::string log_path;
};

struct Tracer {
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread flusher;
    OutputFile vcd_file;
    OutputFile log_file;
    FILE* vcd = nullptr; // the files' streams while they are open
    FILE* log = nullptr;
    bool begun = false;   // emptied, the header written: the boot went through
    std::string held_log; // UART log lines from before that
    std::optional<VcdWriter> writer;
    std::optional<GzipStream> gzip; // for a trace named *.vcd.gz
    std::priority_queue<Change, std::vector<Change>, std::greater<>> pending;
    uint64_t order = 0;
    uint64_t last_ns = 0;
    uint64_t rx_free_ns = 0;
    UartLog uart_log;

    Tracer() = default;
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    // A device ended without the module's stop (a failed test) still joins its writer.
    ~Tracer() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (flusher.joinable()) {
            flusher.join();
        }
    }
};

Settings& settings() {
    return device_part<Settings>();
}

Tracer& tracer() {
    return device_part<Tracer>();
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Caller holds the lock. Puts VCD text into the trace, through gzip when it has one.
void write_vcd(Tracer& t, const std::string& text) {
    if (!t.gzip) {
        std::fwrite(text.data(), 1, text.size(), t.vcd);
        return;
    }
    std::string out = t.gzip->add(text);
    std::fwrite(out.data(), 1, out.size(), t.vcd);
}

// Caller holds the lock.
void queue(Tracer& t, size_t signal, bool high, uint64_t ns) {
    if (t.vcd != nullptr) {
        t.pending.push({ns, t.order++, signal, high});
    }
}

// Caller holds the lock. Writes every queued change at or before `until`.
void write_changes(Tracer& t, uint64_t until) {
    std::string out;
    while (!t.pending.empty() && t.pending.top().ns <= until) {
        const Change& c = t.pending.top();
        t.last_ns = std::max(t.last_ns, c.ns);
        t.writer->append_change(out, c.signal, c.high, c.ns);
        t.pending.pop();
    }
    write_vcd(t, out);
}

// Caller holds the lock.
void write_log(Tracer& t, const std::string& lines) {
    if (t.log == nullptr || lines.empty()) {
        return;
    }
    if (!t.begun) {
        t.held_log += lines;
        return;
    }
    std::fwrite(lines.data(), 1, lines.size(), t.log);
}

// Caller holds the lock. Empties both files and writes what waited, once the device has
// booted; returns whether it has.
bool begin(Tracer& t) {
    if (t.begun) {
        return true;
    }
    if (!device_booted()) {
        return false;
    }
    t.begun = true;
    for (OutputFile* file : {&t.vcd_file, &t.log_file}) {
        if (std::string error = file->begin(); !error.empty()) {
            output_failed(error);
        }
    }
    if (t.vcd != nullptr) {
        write_vcd(t, t.writer->header());
    }
    write_log(t, t.held_log);
    t.held_log.clear();
    return true;
}

void flush_loop() {
    set_thread_name("trace");
    Tracer& t = tracer();
    std::unique_lock lock(t.mutex);
    while (!t.stopping) {
        t.wake.wait_for(lock, FLUSH_EVERY);
        if (!begin(t)) {
            continue;
        }
        uint64_t now = uptime_ns();
        if (t.vcd != nullptr) {
            write_changes(t, now > HORIZON_NS ? now - HORIZON_NS : 0);
            std::fflush(t.vcd);
            t.vcd_file.check();
        }
        if (t.log != nullptr) {
            write_log(t, t.uart_log.flush_quiet(now));
            std::fflush(t.log);
            t.log_file.check();
        }
    }
}

// Closes a file, naming it in the one message a failed write gets.
void close_file(OutputFile& file, FILE*& stream, const char* option) {
    stream = nullptr;
    if (std::string error = file.close(); !error.empty()) {
        output_failed(option + (": " + error));
    }
}

void observe_pin_level(int pin, bool high, uint64_t ns);
void observe_uart_received(uint8_t byte, uint64_t ns, uint32_t baud);
void observe_uart_sent(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud, bool);

void subscribe() {
    Observers& bus = observers();
    bus.pin_level.subscribe(observe_pin_level);
    bus.uart_received.subscribe(observe_uart_received);
    bus.uart_sent.subscribe(observe_uart_sent);
}

void unsubscribe() {
    Observers& bus = observers();
    bus.pin_level.unsubscribe(observe_pin_level);
    bus.uart_received.unsubscribe(observe_uart_received);
    bus.uart_sent.unsubscribe(observe_uart_sent);
}

// Caller holds the lock, and the device has booted. Writes everything held, ends the dump at
// the last change or now, whichever is later, and closes both files.
void finish_files(Tracer& t) {
    if (t.vcd != nullptr) {
        write_changes(t, UINT64_MAX);
        write_vcd(t, t.writer->end(std::max(t.last_ns, uptime_ns())));
        if (t.gzip) {
            std::string rest = t.gzip->finish();
            std::fwrite(rest.data(), 1, rest.size(), t.vcd);
        }
    }
    write_log(t, t.uart_log.flush_all());
    close_file(t.vcd_file, t.vcd, "--trace");
    close_file(t.log_file, t.log, "--uart-log");
}

// A run that ends early (a failed expectation, the timeout, a halt) keeps both files whole up to
// its end: they are what shows how it failed. The app may still run: its later changes find
// the files closed and are dropped.
void finish_at_run_end() {
    Tracer& t = tracer();
    t.active = false;
    std::lock_guard lock(t.mutex);
    t.stopping = true;
    t.wake.notify_all();
    if (begin(t)) {
        finish_files(t);
    }
}

void stop() {
    Tracer& t = tracer();
    remove_run_end_step(finish_at_run_end);
    unsubscribe();
    t.active = false;
    {
        std::lock_guard lock(t.mutex);
        t.stopping = true;
        t.wake.notify_all();
    }
    if (t.flusher.joinable()) {
        t.flusher.join();
    }
    std::lock_guard lock(t.mutex);
    if (!begin(t)) {
        // The boot failed: what the files held stays, and only a file made here goes.
        t.vcd = nullptr;
        t.log = nullptr;
        t.vcd_file.discard();
        t.log_file.discard();
    } else {
        finish_files(t);
    }
    t.held_log.clear();
    t.begun = false;
    t.writer.reset();
    t.gzip.reset();
    t.pending = {};
    t.uart_log = UartLog{};
}

std::string start(const RunContext& run) {
    Tracer& t = tracer();
    const Settings given = settings();
    settings() = Settings{};
    std::lock_guard lock(t.mutex);
    std::string error;
    const uint32_t wait_ms = run.ms_left(run.timeout_ms);
    t.gzip.reset();
    if (!given.vcd_path.empty()) {
        if (ends_with(given.vcd_path, ".vcd.gz")) {
            t.gzip.emplace();
        }
        error = t.vcd_file.open(given.vcd_path, false, wait_ms);
        error = error.empty() ? "" : "--trace: " + error;
    }
    if (error.empty() && !given.log_path.empty()) {
        error = t.log_file.open(given.log_path, false, run.ms_left(run.timeout_ms));
        error = error.empty() ? "" : "--uart-log: " + error;
    }
    if (!error.empty()) {
        t.vcd_file.discard();
        t.log_file.discard();
        return error;
    }
    t.vcd = t.vcd_file.file();
    t.log = t.log_file.file();
    if (t.vcd == nullptr && t.log == nullptr) {
        return "";
    }
    t.begun = false;
    t.held_log.clear();
    t.order = 0;
    t.last_ns = 0;
    t.rx_free_ns = 0;
    t.uart_log = UartLog{};
    if (t.vcd != nullptr) {
        // The pins rest low, the UART lines idle high.
        t.writer.emplace(std::vector<std::string>{"C0", "C1", "UART0_RX", "UART0_TX"},
                         std::vector<bool>{false, false, true, true});
    }
    t.stopping = false;
    t.flusher = std::thread(with_device(flush_loop));
    t.active = true;
    subscribe();
    add_run_end_step(finish_at_run_end);
    return "";
}

std::string apply_trace(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    settings().vcd_path = value;
    return "";
}

std::string apply_uart_log(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    settings().log_path = value;
    return "";
}

const Option options[] = {
    {"--trace", "FILE.vcd",
     "write pins C0/C1 and UART 0's lines as a value-change dump (gzip for FILE.vcd.gz)",
     apply_trace},
    {"--uart-log", "FILE", "write UART 0's traffic as timed hex and text lines", apply_uart_log},
};

void observe_pin_level(int pin, bool high, uint64_t ns) {
    Tracer& t = tracer();
    if (!t.active || pin < 0 || pin > 1) {
        return;
    }
    std::lock_guard lock(t.mutex);
    queue(t, pin == 0 ? C0 : C1, high, ns);
}

void observe_uart_received(uint8_t byte, uint64_t ns, uint32_t baud) {
    Tracer& t = tracer();
    if (!t.active) {
        return;
    }
    std::lock_guard lock(t.mutex);
    // Unpaced bytes come faster than the line could carry them: lay them end to end, after
    // the line's first bit time of idle.
    uint64_t frame = frame_ns(baud);
    uint64_t start = std::max({ns > frame ? ns - frame : 0, t.rx_free_ns, frame / 10});
    t.rx_free_ns = start + frame;
    for (const Level& level : uart_frame(byte, start, baud)) {
        queue(t, UART0_RX, level.high, level.ns);
    }
    write_log(t, t.uart_log.add(Direction::Rx, byte, start));
}

void observe_uart_sent(const uint8_t* data, size_t size, uint64_t ns, uint32_t baud, bool) {
    Tracer& t = tracer();
    if (!t.active) {
        return;
    }
    std::lock_guard lock(t.mutex);
    uint64_t frame = frame_ns(baud);
    for (size_t i = 0; i < size; ++i) {
        uint64_t start = ns + i * frame;
        for (const Level& level : uart_frame(data[i], start, baud)) {
            queue(t, UART0_TX, level.high, level.ns);
        }
        write_log(t, t.uart_log.add(Direction::Tx, data[i], start));
    }
}

} // namespace
} // namespace sim::trace

namespace sim {

extern const Module trace_module = {
    "trace", trace::options, {}, trace::start, trace::stop, nullptr, nullptr,
};

} // namespace sim
