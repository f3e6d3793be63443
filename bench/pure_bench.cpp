// Benchmarks of the apps' pure per-event functions on the host, Release build: Corvash's
// uart_echo_push_byte with the capture-file write going to a null sink (the model alone; the
// real file is in device_bench.cpp), and Vellano's pulse_callback per edge.
//
// Each iteration is one byte or one edge, so the Time column reads as ns per byte or per edge;
// each runs five times and reports the mean, median and spread (quote the median).
// Line texts are the simulated firmware's strings; the counter read is its cycle counter.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "bench/figures.h"
#include "bench/inputs.h"
#include "corvash/capture_file.h"
#include "corvash/echo_model.h"
#include "vellano/accel.h"

extern "C" int32_t write_to_file(uint8_t byte, File* file) {
    benchmark::DoNotOptimize(byte);
    benchmark::DoNotOptimize(file);
    return 0;
}

namespace {

void push_bytes(benchmark::State& state, const std::string& input) {
    EchoScreenModel model{};
    std::array<EchoLine, ECHO_LINES> lines{};
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        lines[i].text = furi_string_alloc();
        model.lines[i] = &lines[i];
    }
    size_t at = 0;
    for (auto _ : state) {
        uart_echo_push_byte(&model, static_cast<uint8_t>(input[at]), nullptr);
        at = at + 1 == input.size() ? 0 : at + 1;
    }
    benchmark::DoNotOptimize(model);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    for (EchoLine& line : lines) {
        furi_string_free(line.text);
    }
}

void BM_PushByte_NullSink_Printable(benchmark::State& state) {
    push_bytes(state, bench::printable_text());
}
void BM_PushByte_NullSink_LineBreaks(benchmark::State& state) {
    push_bytes(state, bench::line_breaks());
}
void BM_PushByte_NullSink_ControlSequences(benchmark::State& state) {
    push_bytes(state, bench::control_sequences());
}
BENCHMARK(BM_PushByte_NullSink_Printable)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushByte_NullSink_LineBreaks)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushByte_NullSink_ControlSequences)->Repetitions(5)->ReportAggregatesOnly(true);

// Alternating levels: every second edge is a rising one that closes a period and computes.
void BM_PulseCallback(benchmark::State& state) {
    GpioPort port{};
    GpioPin pin{&port, 1u << 1};
    PulseChannel channel{&pin, 0, 0, 0.0f, false};
    for (auto _ : state) {
        port.idr = port.idr ^ pin.pin;
        pulse_callback(&channel);
    }
    benchmark::DoNotOptimize(channel.duty_percent);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PulseCallback)->Repetitions(5)->ReportAggregatesOnly(true);

const std::vector<bench::Figure> FIGURES = {
    {"BM_PushByte_NullSink_Printable", nullptr, 1, "ns/byte", bench::Clock::Host,
     "uart_echo_push_byte, printable text, file write to a null sink"},
    {"BM_PushByte_NullSink_LineBreaks", nullptr, 1, "ns/byte", bench::Clock::Host,
     "the same, line breaks"},
    {"BM_PushByte_NullSink_ControlSequences", nullptr, 1, "ns/byte", bench::Clock::Host,
     "the same, control sequences"},
    {"BM_PulseCallback", nullptr, 1, "ns/edge", bench::Clock::Host,
     "pulse_callback, port and counter read directly"},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES);
}
