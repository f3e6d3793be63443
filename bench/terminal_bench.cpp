// What the interactive front end writes to the terminal, in bytes a second, with Corvash on the
// simulated device: idle, and while a peer streams text lines (the screen scrolling at every
// line end), at 98 % of the line rate and at 2000 bytes a second. Release build: `make bench`.
//
// The loop paints as the front end does, every 30 ms round when a frame was drawn and every
// third round otherwise, a 128 x 37 terminal with the status line and key line below the
// picture. Counters: changes_only_bytes_per_s, what the change painter writes;
// repaint_bytes_per_s, what the same painter writes when it repaints the whole picture and
// lines at each paint, for comparison; paints. After the table, repaint against changes only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/module.h"
#include "sim/render/painter.h"
#include "tests/harness/device_run.h"

namespace {

using namespace harness;
namespace control = sim::control;

constexpr auto ROUND = std::chrono::milliseconds(30);
constexpr auto MEASURE = std::chrono::seconds(3);

std::vector<std::string> status_lines() {
    std::string status = "app: running";
    for (const sim::Module* module : sim::modules()) {
        if (module->status != nullptr) {
            std::string part = module->status();
            if (!part.empty()) {
                status += " | " + part;
            }
        }
    }
    return {status, "\x1b[2marrows, Enter=OK, Backspace=Back, L+key=long press, Ctrl-C=quit"};
}

struct Written {
    uint64_t painted = 0;
    uint64_t full = 0;
    uint64_t paints = 0;
};

Written paint_for(sim::ScreenPainter& painter, std::chrono::steady_clock::duration span) {
    Written written;
    sim::ScreenPainter whole;
    uint32_t last_frame = 0;
    int idle_rounds = 0;
    auto end = std::chrono::steady_clock::now() + span;
    auto next = std::chrono::steady_clock::now();
    while (next < end) {
        next += ROUND;
        {
            // The front end waits on the host: the device goes on meanwhile.
            sim::sched::OffCore off;
            std::this_thread::sleep_until(next);
        }
        uint32_t frame = control::frame_number();
        if (frame == last_frame && ++idle_rounds < 3) {
            continue;
        }
        last_frame = frame;
        idle_rounds = 0;
        sim::Bitmap pixels = control::frame_pixels();
        std::vector<std::string> lines = status_lines();
        written.painted += painter.paint(pixels, lines, {128, 37}).size();
        whole.invalidate();
        written.full += whole.paint(pixels, lines, {128, 37}).size();
        ++written.paints;
    }
    return written;
}

void report(benchmark::State& state, const Written& written) {
    double seconds = std::chrono::duration<double>(MEASURE).count();
    state.counters["changes_only_bytes_per_s"] = static_cast<double>(written.painted) / seconds;
    state.counters["repaint_bytes_per_s"] = static_cast<double>(written.full) / seconds;
    state.counters["paints"] = static_cast<double>(written.paints);
}

void BM_Terminal_CorvashIdle(benchmark::State& state) {
    CorvashRun run({"--log-level", "none"});
    if (!run.error().empty()) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    // The first paint is the whole screen; what idle costs is everything after it.
    sim::ScreenPainter painter;
    paint_for(painter, std::chrono::milliseconds(100));
    Written written;
    for (auto _ : state) {
        written = paint_for(painter, MEASURE);
    }
    report(state, written);
    run.back();
}
BENCHMARK(BM_Terminal_CorvashIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void corvash_stream(benchmark::State& state, double bytes_per_second) {
    CorvashRun run({"--log-level", "none"});
    if (!run.error().empty()) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += "sample " + std::to_string(i) + ",21.5,0.98,ok\r\n";
    }
    std::atomic<bool> stop = false;
    std::thread peer(
        [&] { run.peer().write_paced(text, bytes_per_second, [&] { return stop.load(); }); });
    sim::ScreenPainter painter;
    paint_for(painter, std::chrono::milliseconds(100));
    Written written;
    for (auto _ : state) {
        written = paint_for(painter, MEASURE);
    }
    stop = true;
    peer.join();
    report(state, written);
    run.peer().wait_quiet(50, 2000);
    run.back();
}
// At the line rate Corvash's worker never finds its buffer empty and redraws rarely; at a
// slower device's 2000 bytes a second every byte is a burst of its own and a redraw.
BENCHMARK_CAPTURE(corvash_stream, LineRate, 115200.0 / 10 * 0.98)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(corvash_stream, Slow2000Bps, 2000.0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

const std::vector<bench::Figure> FIGURES = {
    {"BM_Terminal_CorvashIdle", "changes_only_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "idle device, painting only what changed"},
    {"BM_Terminal_CorvashIdle", "repaint_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "idle device, repainting everything"},
    {"corvash_stream/LineRate", "changes_only_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "Corvash, a stream at the full line rate, changes only"},
    {"corvash_stream/LineRate", "repaint_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "Corvash, a stream at the full line rate, repainting everything"},
    {"corvash_stream/Slow2000Bps", "changes_only_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "Corvash, a stream at 2000 bytes/s, changes only"},
    {"corvash_stream/Slow2000Bps", "repaint_bytes_per_s", 1e-3, "kB/s", bench::Clock::Host,
     "Corvash, a stream at 2000 bytes/s, repainting everything"},
};

// Idle, painting changes writes nothing at all, so only the streams have a ratio.
const std::vector<bench::Ratio> RATIOS = {
    {3, 2, "stream at the line rate: repaint / changes only"},
    {5, 4, "stream at 2000 bytes/s: repaint / changes only"},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES, RATIOS);
}
