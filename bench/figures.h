// What each benchmark binary prints after Google Benchmark's table: every figure the README
// quotes, with its unit, the clock it is measured on and what it means, and the ratios the
// README quotes (package against host build, delivered rate against the line's rate, repaint
// against changes only), all from this same run, so a reader on another machine can check them
// against each other.
//
// Two clocks run in a benchmark: the host's (what a person waits, what the host's processor
// spends) and the simulated device's (what the device's own programs see; with the fast clock
// it runs far ahead of the host's). Every figure names its own, and the table's label column
// says which of a benchmark's numbers are on which.
//
// A binary lists its figures and ratios and calls bench::main from its main(). A figure is a
// benchmark's time per iteration or one of its counters; of a repeated benchmark, the median.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The line's own rate at 115200 baud, ten bit times a byte.
constexpr double LINE_BYTES_PER_SECOND = 11520.0;

// The clock a figure is measured on; Count for what no clock measures (bytes lost, a buffer's
// peak fill, a count of frames over a span that the meaning names with its clock).
enum class Clock { Host, Sim, Count };

inline const char* clock_name(Clock clock) {
    return clock == Clock::Host ? "host" : clock == Clock::Sim ? "sim" : "";
}

struct Figure {
    const char* benchmark; // its name as registered ("BM_PulseCallback", "guest_pulse/Counting")
    const char* counter;   // nullptr for the time per iteration
    double scale;          // the figure is the value (time in ns) times this
    const char* unit;
    Clock clock;
    // What it means; nullptr for a counter the table shows that no figure quotes, listed only so
    // that the table's label names its clock.
    const char* meaning;
};

// numerator / denominator times factor (figures by index; -1 for the line's rate in bytes/s).
struct Ratio {
    int numerator;
    int denominator;
    const char* meaning;
    double factor = 1; // to bring both to one unit (1000 for kB/s against bytes/s)
};

// Keeps what each benchmark reported: the median where it repeats, else its one run.
// Labels each run in the table with the clocks of its figures ("host: time; sim: seconds,
// bytes_per_s"): the time column is the host's unless the benchmark times itself (manual time),
// when its own label names the clock.
class FigureReporter : public benchmark::ConsoleReporter {
  public:
    struct Result {
        double ns = NAN;
        std::map<std::string, double> counters;
    };

    explicit FigureReporter(const std::vector<Figure>& figures) : figures_(figures) {}

    static std::string name_of(const Run& run) {
        return run.run_name.function_name +
               (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
    }

    std::string clocks(const Run& run) const {
        std::string host = run.run_name.time_type == "manual_time" ? "" : "time";
        std::string sim;
        for (const Figure& f : figures_) {
            if (name_of(run) != f.benchmark || f.clock == Clock::Count) {
                continue;
            }
            std::string what = f.counter == nullptr ? "time" : f.counter;
            std::string& list = f.clock == Clock::Host ? host : sim;
            if ((", " + list + ",").find(", " + what + ",") == std::string::npos) {
                list += (list.empty() ? "" : ", ") + what;
            }
        }
        std::string label = host.empty() ? "" : "host: " + host;
        if (!sim.empty()) {
            label += (label.empty() ? "" : "; ") + std::string("sim: ") + sim;
        }
        return label;
    }

    void ReportRuns(const std::vector<Run>& given) override {
        std::vector<Run> runs = given;
        for (Run& run : runs) {
            std::string label = clocks(run);
            if (!run.report_label.empty()) {
                label = run.report_label + (label.empty() ? "" : "; " + label);
            }
            run.report_label = label;
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
                continue;
            }
            Result& result = results_[name_of(run)];
            result.ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            for (const auto& [counter, value] : run.counters) {
                result.counters[counter] = value.value;
            }
        }
    }

    // The figure's value, NaN when its benchmark did not run (filtered out or skipped).
    double value(const Figure& figure) const {
        auto found = results_.find(figure.benchmark);
        if (found == results_.end()) {
            return NAN;
        }
        if (figure.counter == nullptr) {
            return found->second.ns * figure.scale;
        }
        auto counter = found->second.counters.find(figure.counter);
        return counter == found->second.counters.end() ? NAN : counter->second * figure.scale;
    }

  private:
    const std::vector<Figure>& figures_;
    std::map<std::string, Result> results_;
};

inline std::string number(double value) {
    char text[32];
    double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text,
                  magnitude >= 100  ? "%.0f"
                  : magnitude >= 10 ? "%.1f"
                                    : "%.3g",
                  value);
    return text;
}

// Runs the benchmarks, then prints the figures and ratios that came out of this run.
inline int main(int argc, char** argv, const std::vector<Figure>& figures,
                const std::vector<Ratio>& ratios = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    FigureReporter reporter(figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nFigures of this run (%s):\n", argv[0]);
    std::vector<double> values;
    for (const Figure& figure : figures) {
        double v = reporter.value(figure);
        values.push_back(v);
        if (!std::isnan(v) && figure.meaning != nullptr) {
            std::string unit = figure.unit;
            if (figure.clock != Clock::Count) {
                unit += std::string(" ") + clock_name(figure.clock);
            }
            std::printf("  %10s %-14s %s  [%s]\n", number(v).c_str(), unit.c_str(), figure.meaning,
                        figure.benchmark);
        }
    }
    bool heading = false;
    for (const Ratio& ratio : ratios) {
        double top = values[static_cast<size_t>(ratio.numerator)];
        double bottom = ratio.denominator < 0 ? LINE_BYTES_PER_SECOND
                                              : values[static_cast<size_t>(ratio.denominator)];
        if (std::isnan(top) || std::isnan(bottom) || bottom == 0) {
            continue;
        }
        if (!heading) {
            std::printf("Ratios of this run:\n");
            heading = true;
        }
        double r = top / bottom * ratio.factor;
        // A rate held to the line's is checked to the fifth decimal.
        char close[32];
        std::snprintf(close, sizeof close, "%.5f", r);
        std::printf("  %10s x            %s\n", std::fabs(r - 1) < 0.01 ? close : number(r).c_str(),
                    ratio.meaning);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
