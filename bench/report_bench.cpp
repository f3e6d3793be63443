// The HTML report's section for a 60 s run, built from a recorded run of each app's kind: its
// size and the time to draw it. Vellano: PWM at 100 Hz on both pins, a key and three log lines
// every second, a frame looked at every second. Corvash: 115200 baud text in and echoed out
// for the whole minute and the 691,200-byte capture file. Release build: `make bench`.
//
// Counters: page_bytes, the section's size (the page adds its styles, 2 KB).
#include <benchmark/benchmark.h>

#include <string>

#include "sim/runner/report_data.h"
#include "sim/runner/report_page.h"

namespace {

using namespace sim::report;

constexpr uint64_t MINUTE_NS = 60'000'000'000;
constexpr uint64_t FRAME_NS = 86'806; // one 8N1 byte at 115200 baud

void pwm(Record& record, int pin, double duty) {
    for (uint64_t t = 0; t < MINUTE_NS; t += 10'000'000) {
        record.pins[pin].push_back({t, true});
        record.pins[pin].push_back({t + static_cast<uint64_t>(duty * 100'000), false});
    }
}

Record vellano_minute() {
    Record record;
    record.app = "vellano";
    record.scenario = "minute";
    record.build = "host";
    record.end_ns = MINUTE_NS;
    pwm(record, 1, 47);
    pwm(record, 0, 53);
    for (int s = 1; s <= 60; ++s) {
        uint64_t at = static_cast<uint64_t>(s) * 1'000'000'000;
        record.keys.push_back({at, "ok"});
        record.lines.push_back({at, "key ok", 2 * s});
        for (int i = 0; i < 3; ++i) {
            record.log.push_back(
                {at + static_cast<uint64_t>(i) * 2'000'000, "[T][vellano_app] Got event type: 0"});
        }
        Shot shot;
        shot.line = 2 * s + 1;
        shot.ns = at + 30'000'000;
        shot.script = "expect screen \"47.000  53.000\" within 1000";
        record.frames.push_back(shot);
    }
    return record;
}

Record corvash_minute() {
    Record record;
    record.app = "corvash";
    record.scenario = "minute";
    record.build = "host";
    record.end_ns = MINUTE_NS;
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\r\n";
    std::string capture;
    size_t i = 0;
    for (uint64_t t = 0; t < MINUTE_NS; t += FRAME_NS, ++i) {
        auto byte = static_cast<uint8_t>(line[i % line.size()]);
        record.rx.push_back({t, byte, 115200});
        record.tx.push_back({t + 20'000, byte, 115200});
        capture += static_cast<char>(byte);
    }
    record.card.push_back({"apps_data/corvash/corvash_data.csv", capture});
    record.lines.push_back({0, "uart-file big.txt", 3});
    record.frames.push_back(Shot{});
    return record;
}

void section(benchmark::State& state, Record (*make)()) {
    Record record = make();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string html = section_html(record);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(section, vellano_60s, vellano_minute)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(section, corvash_60s, corvash_minute)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
