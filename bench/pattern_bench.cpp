// Benchmarks of the expectations' patterns (PCRE2) over a megabyte of UART bytes, the size a
// long capture's echo reaches: a literal found at the end, a class-and-repeat pattern, and a
// search that finds nothing. Each iteration is one whole search of the megabyte, so the Time
// column reads as the time one `expect uart /REGEX/` look takes; each runs five times and
// reports the mean, median and spread (quote the median).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/figures.h"
#include "sim/runner/pattern.h"

namespace {

// 1 MiB of 80-column lines, then the line a scenario waits for.
std::string stream() {
    std::string bytes;
    while (bytes.size() < (1u << 20)) {
        bytes += "temp=21.5 humidity=40 status=ok 0123456789abcdefghijklmnopqrstuvwxyz_-------\r\n";
    }
    return bytes + "READY 42\r\n";
}

void search(benchmark::State& state, const char* source) {
    static const std::string bytes = stream();
    sim::Pattern pattern;
    if (!pattern.compile(source).empty()) {
        state.SkipWithError("the pattern does not compile");
        return;
    }
    size_t start = 0;
    size_t end = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern.search(bytes, 0, start, end));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Pattern_Literal(benchmark::State& state) {
    search(state, "READY");
}
void BM_Pattern_ClassRepeat(benchmark::State& state) {
    search(state, "READY\\s[0-9]+\\r\\n$");
}
void BM_Pattern_Absent(benchmark::State& state) {
    search(state, "status=(fail|error)");
}
BENCHMARK(BM_Pattern_Literal)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pattern_ClassRepeat)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pattern_Absent)->Repetitions(5)->ReportAggregatesOnly(true);

const std::vector<bench::Figure> FIGURES = {
    {"BM_Pattern_Literal", nullptr, 1e-6, "ms/MiB", bench::Clock::Host,
     "/READY/ found after a megabyte"},
    {"BM_Pattern_ClassRepeat", nullptr, 1e-6, "ms/MiB", bench::Clock::Host,
     "/READY\\s[0-9]+\\r\\n$/, the same"},
    {"BM_Pattern_Absent", nullptr, 1e-6, "ms/MiB", bench::Clock::Host,
     "/status=(fail|error)/, found nowhere"},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES);
}
