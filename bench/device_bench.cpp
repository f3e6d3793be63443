// Benchmarks on the simulated device, Release build: uart_echo_push_byte writing each accepted
// byte to a real capture file through the storage service, one frame of each draw callback
// into the simulated canvas, and Corvash end to end through UART 0's pseudo-terminal: echo
// latency and the receive path's capacity with the line paced as on the device, and sustained
// throughput with pacing off; and one pin edge through the viewer's edge handler.
//
// The end-to-end figures are counters: latency_median_us and latency_p99_us; for the capacity
// run at the full line rate offered_bytes_per_s, seconds, peak_buffer_fill and lost_percent,
// with bytes_before_first_loss and worker_bytes_per_s_when_full only when bytes were lost; for
// the sustained run offered_bytes_per_s, seconds, peak_buffer_fill and lost_bytes over 60 s at
// 98 % of the worker's rate, or at the full line rate when the capacity run lost nothing
// (at_full_line_rate 1); and echoed_bytes_per_s, with lost_bytes, for the unpaced runs. After
// the table, each figure the README quotes is printed with its unit and meaning, and the rates
// against the line's own (bench/figures.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/capacity_run.h"
#include "bench/figures.h"
#include "bench/inputs.h"
#include "corvash/capture_file.h"
#include "corvash/echo_app.h"
#include "corvash/echo_model.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/gpio/control.h"
#include "sim/gui/canvas.h"
#include "tests/harness/capacity.h"
#include "tests/harness/device_run.h"
#include "tests/harness/reference.h"
#include "tests/harness/rx_probe.h"
#include "vellano/accel.h"

namespace {

namespace control = sim::control;
using namespace harness;

// Six line elements with their texts, as Corvash's set-up makes them.
struct Lines {
    EchoScreenModel model{};
    std::array<EchoLine, ECHO_LINES> elements{};
    Lines() {
        for (uint8_t i = 0; i < ECHO_LINES; ++i) {
            elements[i].text = furi_string_alloc();
            model.lines[i] = &elements[i];
        }
    }
    ~Lines() {
        for (EchoLine& line : elements) {
            furi_string_free(line.text);
        }
    }
};

// The simulated device without an app: the storage service and the canvas are what is needed.
struct Device {
    explicit Device(bool* ok) {
        std::string dir = temp_dir("corvash-bench");
        *ok = !dir.empty() && control::boot({"--storage", dir, "--log-level", "none"}).empty();
        sim::set_app_name("corvash");
    }
    ~Device() { control::finish(); }
};

void push_to_file(benchmark::State& state, const std::string& input) {
    bool ok = false;
    Device device(&ok);
    if (!ok) {
        state.SkipWithError("the simulated device did not boot");
        return;
    }
    File* file = open_file();
    Lines lines;
    size_t at = 0;
    for (auto _ : state) {
        uart_echo_push_byte(&lines.model, static_cast<uint8_t>(input[at]), file);
        at = at + 1 == input.size() ? 0 : at + 1;
    }
    close_file(file);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PushByte_File_Printable(benchmark::State& state) {
    push_to_file(state, bench::printable_text());
}
void BM_PushByte_File_LineBreaks(benchmark::State& state) {
    push_to_file(state, bench::line_breaks());
}
void BM_PushByte_File_ControlSequences(benchmark::State& state) {
    push_to_file(state, bench::control_sequences());
}
BENCHMARK(BM_PushByte_File_Printable)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushByte_File_LineBreaks)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushByte_File_ControlSequences)->Repetitions(5)->ReportAggregatesOnly(true);

// Six full lines and the cursor on the bottom one: the most text a frame draws.
void BM_DrawFrame_Corvash(benchmark::State& state) {
    Lines lines;
    std::string text = bench::printable_text();
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        for (uint8_t k = 0; k < ECHO_COLUMNS; ++k) {
            furi_string_push_back(lines.elements[i].text, text[i * ECHO_COLUMNS + k]);
        }
    }
    lines.model.line = ECHO_LINES - 1;
    Canvas canvas;
    for (auto _ : state) {
        sim::canvas_begin(canvas);
        uart_echo_view_draw_callback(&canvas, &lines.model);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DrawFrame_Vellano(benchmark::State& state) {
    GpioPort port{};
    GpioPin pin{&port, 1};
    PulseChannel x{&pin, 0, 0, 47.25f, false};
    PulseChannel y{&pin, 0, 0, 53.5f, false};
    AccelModel model{furi_string_alloc(), &x, &y};
    AccelApp app{nullptr, &model, false};
    Canvas canvas;
    for (auto _ : state) {
        sim::canvas_begin(canvas);
        render_callback(&canvas, &app);
    }
    furi_string_free(model.text);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The canvas needs the screen's fonts, which boot() loads with the GUI service.
void with_device(benchmark::State& state, void (*body)(benchmark::State&)) {
    bool ok = false;
    Device device(&ok);
    if (!ok) {
        state.SkipWithError("the simulated device did not boot");
        return;
    }
    body(state);
}
BENCHMARK_CAPTURE(with_device, DrawFrame_Corvash, BM_DrawFrame_Corvash)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(with_device, DrawFrame_Vellano, BM_DrawFrame_Vellano)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

// One printable byte at a time, each once the previous echo is back and the worker is idle:
// from the peer's write to the echo's arrival at the peer.
void BM_EchoLatency_Paced(benchmark::State& state) {
    CorvashRun run({"--log-level", "none"});
    if (!run.error().empty()) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    state.SetLabel("time: host");
    std::vector<double> samples;
    size_t index = 0;
    for (auto _ : state) {
        std::string byte(1, static_cast<char>('a' + index % 26));
        uint64_t sent = SerialPeer::now_ns();
        run.peer().write(byte);
        if (!run.peer().wait_received(index + 1, 2000)) {
            state.SkipWithError("no echo within 2 s");
            break;
        }
        double latency = static_cast<double>(run.peer().arrival_ns(index) - sent) / 1e9;
        state.SetIterationTime(latency);
        samples.push_back(latency * 1e6);
        ++index;
        // Past the burst's notification and redraw, so each byte starts a burst of its own.
        run.peer().wait_quiet(2, 100);
    }
    if (!samples.empty()) {
        state.counters["latency_median_us"] = percentile(samples, 0.5);
        state.counters["latency_p99_us"] = percentile(samples, 0.99);
    }
}
BENCHMARK(BM_EchoLatency_Paced)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Set by the capacity run, read by the sustained run that follows it: the worker's rate while
// the buffer was full, 0 when nothing was lost (the worker kept up with the line), -1 before
// the capacity run.
double measured_worker_rate = -1;

void BM_Capacity_Paced(benchmark::State& state) {
    for (auto _ : state) {
        Stream stream;
        if (!bench::capacity_run(state, stream)) {
            return;
        }
        measured_worker_rate = stream.drain_rate;
    }
}
BENCHMARK(BM_Capacity_Paced)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SustainedNoLoss_Paced(benchmark::State& state) {
    for (auto _ : state) {
        if (measured_worker_rate < 0) {
            state.SkipWithError("needs BM_Capacity_Paced earlier in the same run");
            return;
        }
        // A lossless capacity run means the worker keeps up with the line itself: then the
        // sustained figure is a minute at the full line rate (rate 0: as fast as it takes).
        bool full_rate = measured_worker_rate == 0;
        double rate = full_rate ? 0 : measured_worker_rate * 0.98;
        CorvashRun run({"--log-level", "none"});
        if (!run.error().empty()) {
            state.SkipWithError(run.error().c_str());
            return;
        }
        double bytes = (full_rate ? LINE_BYTES_PER_SECOND * 1.1 : rate) * 60;
        std::string input = mixed_stream(static_cast<size_t>(bytes) + 1, 5);
        Stream stream = stream_for(run, input, 60, rate);
        state.counters["at_full_line_rate"] = full_rate ? 1 : 0;
        state.counters["offered_bytes_per_s"] = stream.offered_rate;
        state.counters["seconds"] = stream.seconds;
        state.counters["lost_bytes"] = static_cast<double>(stream.counts.refused);
        state.counters["peak_buffer_fill"] = static_cast<double>(stream.counts.peak_fill);
    }
}
BENCHMARK(BM_SustainedNoLoss_Paced)->Iterations(1)->Unit(benchmark::kSecond);

// Pacing off: bursts of 2048 bytes, each once the last is echoed (so none can be lost), or the
// whole input unbroken as fast as the pty takes it.
void sustained_unpaced(benchmark::State& state, bool bursts) {
    const size_t total = 4u << 20;
    std::string input = mixed_stream(total, 77);
    state.SetLabel("time: host");
    for (auto _ : state) {
        CorvashRun run({"--uart-pacing", "off", "--log-level", "none"});
        if (!run.error().empty()) {
            state.SkipWithError(run.error().c_str());
            return;
        }
        uint64_t start = SerialPeer::now_ns();
        if (bursts) {
            for (size_t sent = 0; sent < total; sent += 2048) {
                run.peer().write(input.substr(sent, 2048));
                run.peer().wait_received(std::min(total, sent + 2048), 10000);
            }
        } else {
            run.peer().write(input);
            run.peer().wait_quiet(200, 60000);
        }
        size_t echoed = run.peer().received_size();
        uint64_t end = run.peer().arrival_ns(echoed - 1);
        double seconds = static_cast<double>(end - start) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["echoed_bytes_per_s"] = static_cast<double>(echoed) / seconds;
        state.counters["lost_bytes"] = static_cast<double>(rx_counts().refused);
    }
}
BENCHMARK_CAPTURE(sustained_unpaced, Bursts2048, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sustained_unpaced, Unbroken, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One edge through the simulated pin: its delivery in interrupt context with the edge
// handler's timing and duty computation, alternating rising and falling edges.
void BM_EdgeThroughPin(benchmark::State& state) {
    const GpioPin* pin = &gpio_ext_pc1;
    PulseChannel channel{pin, 0, 0, 0.0f, false};
    furi_hal_gpio_init(pin, GPIO_MODE_INTERRUPT_RISE_FALL, GPIO_PULL_NO, GPIO_SPEED_VERY_HIGH);
    furi_hal_gpio_add_int_callback(pin, pulse_callback, &channel);
    uint32_t ticks = 1;
    bool high = false;
    for (auto _ : state) {
        high = !high;
        ticks += high ? 340000u : 300000u;
        sim::gpio::control::edge(pin, high, ticks);
    }
    furi_hal_gpio_remove_int_callback(pin);
    benchmark::DoNotOptimize(channel.duty_percent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeThroughPin)->Repetitions(5)->ReportAggregatesOnly(true);

// One hand-over between two contexts on the simulated core: the benchmark's thread wakes a
// second context and waits; that one wakes it back and waits. Two hand-overs an iteration,
// through the wait lists every blocking firmware call of the host build waits on.
void BM_HandOver(benchmark::State& state) {
    bool ok = false;
    Device device(&ok);
    if (!ok) {
        state.SkipWithError("the simulated device did not boot");
        return;
    }
    sim::sched::enter();
    sim::sched::WaitList to_peer;
    sim::sched::WaitList to_bench;
    uint64_t turn = 0; // odd: the peer's turn
    bool stop = false;
    sim::sched::Thread peer;
    peer.start("hand-over peer", [&] {
        while (true) {
            sim::sched::wait_until(to_peer, sim::sched::NEVER,
                                   [&] { return turn % 2 == 1 || stop; });
            if (stop) {
                return;
            }
            ++turn;
            to_bench.notify_one();
        }
    });
    for (auto _ : state) {
        ++turn;
        to_peer.notify_one();
        sim::sched::wait_until(to_bench, sim::sched::NEVER, [&] { return turn % 2 == 0; });
    }
    stop = true;
    to_peer.notify_one();
    peer.join();
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HandOver)->Repetitions(5)->ReportAggregatesOnly(true);

// One interrupt as the core serves it: falling due now, entered at the next switch point in
// the interrupt context, its (empty) handler run, and back.
void BM_Interrupt(benchmark::State& state) {
    bool ok = false;
    Device device(&ok);
    if (!ok) {
        state.SkipWithError("the simulated device did not boot");
        return;
    }
    sim::sched::enter();
    benchmark::IterationCount served = 0;
    for (auto _ : state) {
        sim::sched::at(sim::sched::now_ns(), [&] { ++served; });
        sim::sched::point();
    }
    if (served != state.iterations()) {
        state.SkipWithError("an interrupt was not served at the switch point");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Interrupt)->Repetitions(5)->ReportAggregatesOnly(true);

const std::vector<bench::Figure> FIGURES = {
    {"BM_PushByte_File_Printable", nullptr, 1, "ns/byte", bench::Clock::Host,
     "uart_echo_push_byte, printable text, capture file through the simulated storage"},
    {"BM_PushByte_File_LineBreaks", nullptr, 1, "ns/byte", bench::Clock::Host,
     "the same, line breaks"},
    {"BM_PushByte_File_ControlSequences", nullptr, 1, "ns/byte", bench::Clock::Host,
     "the same, control sequences (skipped, not written)"},
    {"with_device/DrawFrame_Corvash", nullptr, 1e-3, "us/frame", bench::Clock::Host,
     "uart_echo_view_draw_callback, six full lines, into the simulated canvas"},
    {"with_device/DrawFrame_Vellano", nullptr, 1e-3, "us/frame", bench::Clock::Host,
     "render_callback"},
    {"BM_EdgeThroughPin", nullptr, 1, "ns/edge", bench::Clock::Host,
     "pulse_callback through the simulated pin and its counter read"},
    {"BM_EchoLatency_Paced", "latency_median_us", 1, "us", bench::Clock::Host,
     "echo latency through the pty, median"},
    {"BM_EchoLatency_Paced", "latency_p99_us", 1, "us", bench::Clock::Host,
     "echo latency, 99th percentile"},
    {"BM_Capacity_Paced", "offered_bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "capacity: 30 s unbroken at the line's pace, rate delivered"},
    {"BM_Capacity_Paced", "lost_percent", 1, "%", bench::Clock::Count, "capacity: bytes lost"},
    {"BM_Capacity_Paced", "peak_buffer_fill", 1, "bytes", bench::Clock::Count,
     "capacity: peak receive buffer fill"},
    {"BM_SustainedNoLoss_Paced", "offered_bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "sustained: 60 s at the full line rate (or 98 % of the worker's), rate delivered"},
    {"BM_SustainedNoLoss_Paced", "lost_bytes", 1, "bytes", bench::Clock::Count,
     "sustained: bytes lost"},
    {"sustained_unpaced/Bursts2048", "echoed_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "pacing off, 2048-byte bursts, each once the last is echoed"},
    {"sustained_unpaced/Unbroken", "echoed_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "pacing off, 4 MiB unbroken, echoed"},
    {"sustained_unpaced/Unbroken", "lost_bytes", 1, "bytes", bench::Clock::Count,
     "pacing off, 4 MiB unbroken, lost"},
    {"BM_HandOver", nullptr, 0.5, "ns", bench::Clock::Host,
     "one hand-over between two contexts on the simulated core"},
    {"BM_Interrupt", nullptr, 1, "ns", bench::Clock::Host,
     "one interrupt, from falling due to its handler's return (empty handler)"},
    // The table's other times, for its labels.
    {"BM_Capacity_Paced", "seconds", 1, "s", bench::Clock::Sim, nullptr},
    {"BM_Capacity_Paced", "worker_bytes_per_s_when_full", 1, "bytes/s", bench::Clock::Sim, nullptr},
    {"BM_SustainedNoLoss_Paced", "seconds", 1, "s", bench::Clock::Sim, nullptr},
};

const std::vector<bench::Ratio> RATIOS = {
    {8, -1, "capacity run: delivered rate / the line's 11,520 bytes/s"},
    {11, -1, "sustained run: delivered rate / the line's 11,520 bytes/s"},
    {13, -1, "pacing off, 2048-byte bursts: echoed rate / the line's rate", 1000},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES, RATIOS);
}
