// The simulated UART 0's own rate, with no app in the way: a minute of unbroken bytes each way
// at 115200 baud, pacing on. Received: a peer on the pty writes as fast as the line takes it and
// the receive callback times each byte. Sent: one furi_hal_uart_tx call per byte, as an echo
// makes them, each returning once its byte's line time has passed. The line must deliver 11,520
// bytes a second (ten bit times a byte) on the device's clock; the device runs on the fast
// clock, so both spans are simulated time (the host's would say how fast the host is).
//
// Counters: bytes_per_s, off_line_rate_percent (against 11,520), bytes and seconds, all of
// simulated time; after the table, the rates against the line's own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/figures.h"
#include "platform/furi_hal.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/uart/control.h"
#include "tests/harness/device_run.h"
#include "tests/harness/serial_peer.h"

namespace {

namespace control = sim::control;
using harness::SerialPeer;

constexpr uint32_t BAUD = 115200;
constexpr double NOMINAL_BPS = BAUD / 10.0;
constexpr double SECONDS = 60.0;

struct Times {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> first_ns{0};
    std::atomic<uint64_t> last_ns{0};
};
Times received;

void count_byte(UartIrqEvent, uint8_t, void*) {
    uint64_t now = sim::uptime_ns();
    if (received.count.fetch_add(1) == 0) {
        received.first_ns = now;
    }
    received.last_ns = now;
}

bool boot(benchmark::State& state) {
    std::string dir = harness::temp_dir("line-rate-bench");
    std::string error = control::boot({"--storage", dir, "--log-level", "none"});
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return false;
    }
    furi_hal_console_disable();
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, BAUD);
    return true;
}

// The span is simulated time, what the line's pace holds to its rate, and covers `byte_times`
// of the bytes' line times.
void report(benchmark::State& state, uint64_t bytes, uint64_t byte_times, uint64_t first_ns,
            uint64_t last_ns) {
    state.SetLabel("time: sim");
    double seconds = static_cast<double>(last_ns - first_ns) / 1e9;
    double rate = seconds > 0 ? static_cast<double>(byte_times) / seconds : 0;
    state.SetIterationTime(seconds);
    state.counters["bytes_per_s"] = rate;
    state.counters["off_line_rate_percent"] = 100.0 * (rate / NOMINAL_BPS - 1.0);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["seconds"] = seconds;
}

void BM_LineRate_Receive(benchmark::State& state) {
    for (auto _ : state) {
        if (!boot(state)) {
            return;
        }
        received.count = 0;
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, count_byte, nullptr);
        {
            SerialPeer peer(sim::uart::pty_path());
            if (!peer.error().empty()) {
                state.SkipWithError(peer.error().c_str());
                return;
            }
            const auto total = static_cast<size_t>(NOMINAL_BPS * SECONDS);
            peer.write(std::string(total, 'r'));
            for (int i = 0; i < 1000 && received.count < total; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        furi_hal_console_enable();
        // n bytes span n - 1 byte times from the first one's arrival to the last one's.
        report(state, received.count, received.count - 1, received.first_ns, received.last_ns);
        control::finish();
    }
}
BENCHMARK(BM_LineRate_Receive)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_LineRate_Transmit(benchmark::State& state) {
    for (auto _ : state) {
        if (!boot(state)) {
            return;
        }
        const auto total = static_cast<size_t>(NOMINAL_BPS * SECONDS);
        {
            SerialPeer peer(sim::uart::pty_path());
            if (!peer.error().empty()) {
                state.SkipWithError(peer.error().c_str());
                return;
            }
            uint8_t byte = 't';
            uint64_t start = sim::uptime_ns();
            for (size_t i = 0; i < total; ++i) {
                furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, &byte, 1);
            }
            // From the first byte's start to the last one's end: n byte times.
            uint64_t end = sim::uptime_ns();
            if (!peer.wait_received(total)) {
                state.SkipWithError("the peer did not receive every byte");
                return;
            }
            report(state, total, total, start, end);
        }
        furi_hal_console_enable();
        control::finish();
    }
}
BENCHMARK(BM_LineRate_Transmit)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

const std::vector<bench::Figure> FIGURES = {
    {"BM_LineRate_Receive", "bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "UART 0 received over a minute, pacing on (a peer writing as fast as it can)"},
    {"BM_LineRate_Transmit", "bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "UART 0 sent over a minute, one furi_hal_uart_tx a byte"},
    {"BM_LineRate_Receive", "seconds", 1, "s", bench::Clock::Sim, nullptr},
    {"BM_LineRate_Transmit", "seconds", 1, "s", bench::Clock::Sim, nullptr},
};

const std::vector<bench::Ratio> RATIOS = {
    {0, -1, "received rate / the line's 11,520 bytes/s"},
    {1, -1, "sent rate / the line's 11,520 bytes/s"},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES, RATIOS);
}
