// Corvash's capacity as the benchmarks measure it, for bench_device and bench_fap alike: 30 s of
// unbroken mixed input at the line's own pace into a fresh run, and the counters it reports.
#pragma once

#include <benchmark/benchmark.h>

#include "tests/harness/capacity.h"
#include "tests/harness/device_run.h"
#include "tests/harness/reference.h"

namespace bench {

// Runs the capacity stream and sets its counters. Returns false (the benchmark is skipped with
// the reason) when the run does not start.
inline bool capacity_run(benchmark::State& state, harness::Stream& stream) {
    harness::CorvashRun run({"--log-level", "none"});
    if (!run.error().empty()) {
        state.SkipWithError(run.error().c_str());
        return false;
    }
    std::string input =
        harness::mixed_stream(static_cast<size_t>(40 * harness::LINE_BYTES_PER_SECOND), 99);
    stream = harness::stream_for(run, input, 30, 0);
    const harness::RxCounts& c = stream.counts;
    state.counters["offered_bytes_per_s"] = stream.offered_rate;
    state.counters["seconds"] = stream.seconds;
    state.counters["peak_buffer_fill"] = static_cast<double>(c.peak_fill);
    state.counters["lost_percent"] =
        100.0 * static_cast<double>(c.refused) / static_cast<double>(c.offered);
    // Only when bytes were lost: how far the stream got first, and the worker's rate while
    // the buffer was full (it never filled otherwise).
    if (c.refused != 0) {
        state.counters["bytes_before_first_loss"] = static_cast<double>(c.first_refused);
        state.counters["worker_bytes_per_s_when_full"] = stream.drain_rate;
    }
    return true;
}

} // namespace bench
