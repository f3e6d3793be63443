// Whole runs of the flipsim binary, as a person runs it: 60 s of Corvash input at the full line
// rate (691,200 bytes of printable lines, `uart-file` then `wait 100`, headless, no log) on the
// fast clock, for the host build, the package (with --stats) and the host build held to one CPU;
// and 10 s of it under --realtime, where the figure is the share of a core the run takes. Each
// run is a child process, timed from its start to its end on the host's clock; its processor
// time comes from the kernel's account of the child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/figures.h"

extern char** environ;

namespace {

const std::string DIST = FAP_DIR;

// The input, made in a folder of its own that main removes at the program's end.
struct Input {
    std::filesystem::path folder;
    std::string minute;  // 60 s at the line rate
    std::string seconds; // 10 s of it

    Input() {
        char name[] = "/tmp/bench_run.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("bench_run: mkdtemp");
            std::exit(1);
        }
        folder = name;
        // 62 printable characters and CR LF: 10,800 lines are 691,200 bytes, 60 s at 11,520/s.
        std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefgh";
        line.resize(62);
        line += "\r\n";
        minute = write("minute.txt", line, 10800);
        seconds = write("seconds.txt", line, 1800);
    }
    ~Input() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string write(const char* name, const std::string& line, int lines) const {
        std::filesystem::path path = folder / name;
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < lines; ++i) {
            out << line;
        }
        return path.string();
    }
};

Input* the_input = nullptr;

Input& input() {
    return *the_input;
}

struct Outcome {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0; // user and system
};

// Runs flipsim with `args`, its output thrown away; on one CPU when asked (the first this
// process may use).
Outcome run(const std::vector<std::string>& args, bool one_cpu) {
    std::vector<char*> argv;
    std::string program = FLIPSIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    cpu_set_t mine;
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    if (one_cpu) {
        // The child inherits this process's affinity at its spawn.
        CPU_ZERO(&mine);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &mine);
                break;
            }
        }
        sched_setaffinity(0, sizeof mine, &mine);
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    if (one_cpu) {
        sched_setaffinity(0, sizeof saved, &saved);
    }
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
        return outcome;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return outcome;
    }
    outcome.wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    outcome.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

enum class Kind { Host, Package, HostOneCpu };

void corvash_60s(benchmark::State& state, Kind kind) {
    std::vector<std::string> args;
    if (kind == Kind::Package) {
        args = {DIST + "/corvash.fap", "--stats", (input().folder / "stats.json").string()};
    } else {
        args = {"corvash"};
    }
    for (const char* arg : {"--headless", "--log-level", "none", "--timeout", "120000", "-e"}) {
        args.emplace_back(arg);
    }
    args.push_back("uart-file " + input().minute + "; wait 100");
    for (auto _ : state) {
        Outcome outcome = run(args, kind == Kind::HostOneCpu);
        if (!outcome.ok) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(outcome.wall_s);
    }
}
BENCHMARK_CAPTURE(corvash_60s, Host, Kind::Host)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(corvash_60s, Package, Kind::Package)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(corvash_60s, HostOneCpu, Kind::HostOneCpu)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// 10 s at the full line rate with the clock held to the wall clock: the run's processor time
// against its wall time.
void corvash_realtime(benchmark::State& state) {
    std::vector<std::string> args = {
        "corvash",     "--realtime", "--headless",
        "--log-level", "none",       "--timeout",
        "120000",      "-e",         "uart-file " + input().seconds + "; wait 100"};
    for (auto _ : state) {
        Outcome outcome = run(args, false);
        if (!outcome.ok) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(outcome.wall_s);
        state.counters["core_percent"] = 100.0 * outcome.cpu_s / outcome.wall_s;
    }
}
BENCHMARK(corvash_realtime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const std::vector<bench::Figure> FIGURES = {
    {"corvash_60s/Host", nullptr, 1e-9, "s", bench::Clock::Host,
     "60 s of Corvash input at the full line rate, fast clock, host build, whole run"},
    {"corvash_60s/Package", nullptr, 1e-9, "s", bench::Clock::Host,
     "the same, the package with --stats"},
    {"corvash_60s/HostOneCpu", nullptr, 1e-9, "s", bench::Clock::Host,
     "the same, host build, on one CPU"},
    {"corvash_realtime", "core_percent", 1, "%", bench::Clock::Host,
     "10 s of it under --realtime: processor time / wall time"},
};

const std::vector<bench::Ratio> RATIOS = {
    {1, 0, "60 s at the line rate: package / host build"},
    {2, 0, "60 s at the line rate: one CPU / all"},
};

} // namespace

int main(int argc, char** argv) {
    Input made;
    the_input = &made;
    return bench::main(argc, argv, FIGURES, RATIOS);
}
