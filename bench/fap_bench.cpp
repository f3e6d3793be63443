// Benchmarks of the device packages on the emulated cores beside the host build, Release
// build: the cores' raw instruction rate in a countdown loop, Vellano's pulse_callback per edge
// (guest instructions a second, with and without counting), Corvash's capacity at the full line
// rate through the pty for the host build and the package in the same run, and Vellano's package
// with 1 kHz PWM on both pins, checking that every value the screen shows is one the signal had.
//
// Counters: guest_instructions_per_s, guest_instructions_per_edge; the capacity counters as in
// bench_device; frames and wrong_values for the PWM run. After the table, each figure with its
// unit and meaning, and the package against the host build from this same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>
#include <string>

#include "bench/capacity_run.h"
#include "bench/figures.h"
#include "bench/inputs.h"
#include "platform/furi.h"
#include "platform/gui.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/fap/bridge.h"
#include "sim/fap/core.h"
#include "sim/fap/guest_memory.h"
#include "sim/fap/runner.h"
#include "sim/gpio/control.h"
#include "sim/gpio/gpio_service.h"
#include "tests/harness/capacity.h"
#include "tests/harness/device_run.h"
#include "vellano/accel.h"

namespace {

namespace control = sim::control;
using namespace harness;

const std::string DIST = FAP_DIR;

// How the package is loaded: plain, with --stats counting, or on the instruction clock.
enum class Mode { Plain, Counting, CpuClock };

// These run first, before any package is loaded by hand below: a host-build Vellano run after
// guest_pulse's counting run leaves the benchmark library's results for it corrupt (seen under
// AddressSanitizer every time; the cause is not found yet).
//
// One pin interrupt with Vellano running, from its entry to the handler's return: the pin's
// edge in interrupt context and the app's own pulse_callback, on the host build or in the
// package's guest code (through the firmware's call into the guest).
void pin_interrupt(benchmark::State& state, bool package) {
    if (package) {
        setenv("FLIPSIM_FAP_DIR", DIST.c_str(), 1);
    } else {
        unsetenv("FLIPSIM_FAP_DIR");
    }
    VellanoRun run({"--log-level", "none"});
    unsetenv("FLIPSIM_FAP_DIR");
    if (!run.error().empty()) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    const GpioPin* pin = &gpio_ext_pc1;
    uint32_t reading = 1;
    bool high = false;
    benchmark::IterationCount served = 0;
    for (auto _ : state) {
        high = !high;
        reading += high ? 340000u : 300000u;
        served += sim::gpio::control::edge(pin, high, reading);
    }
    if (served != state.iterations()) {
        state.SkipWithError("an edge did not reach the app's callback");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    run.back();
}
BENCHMARK_CAPTURE(pin_interrupt, Host, false)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(pin_interrupt, Package, true)->Repetitions(5)->ReportAggregatesOnly(true);

// One hand-over between two contexts: two threads, each setting the other's flag and waiting
// for its own, so that every wait hands the core to the other thread. On the host build the
// threads call the firmware from host code; on the package from guest code, through the
// firmware's import stubs, as a package's own threads do (each thread enters its guest loop
// once, so the figure is the hand-over's and not an entry's). An iteration is ROUNDS exchanges
// (two hand-overs each) between two fresh threads, enough to make their start a small part.
constexpr uint32_t ROUNDS = 20000;

struct PingPong {
    bool package = false;
    FuriThread* threads[2] = {};
    uint32_t handles[2] = {}; // the threads as guest code names them
    uint32_t routine[2] = {}; // guest code: [0] sets then waits, [1] waits then sets
    uint32_t set_stub = 0;
    uint32_t wait_stub = 0;
};

struct Side {
    PingPong* game;
    int self;
};

int32_t play(void* context) {
    auto* side = static_cast<Side*>(context);
    PingPong& g = *side->game;
    int other = 1 - side->self;
    if (g.package) {
        const uint32_t args[4] = {g.handles[other], g.set_stub, g.wait_stub, ROUNDS};
        sim::fap::enter_guest(g.routine[side->self] | 1u, args, 4);
    }
    for (uint32_t round = 0; !g.package && round < ROUNDS; ++round) {
        if (side->self == 0) {
            furi_thread_flags_set(furi_thread_get_id(g.threads[other]), 1);
            furi_thread_flags_wait(1, FURI_FLAG_WAIT_ANY, FURI_WAIT_FOREVER);
        } else {
            furi_thread_flags_wait(1, FURI_FLAG_WAIT_ANY, FURI_WAIT_FOREVER);
            furi_thread_flags_set(furi_thread_get_id(g.threads[other]), 1);
        }
    }
    if (g.package) {
        sim::fap::release_thread_stack();
    }
    return 0;
}

uint32_t stub_of(const char* name) {
    const std::vector<sim::fap::Export>& exports = sim::fap::firmware_exports();
    for (size_t i = 0; i < exports.size(); ++i) {
        if (std::strcmp(exports[i].name, name) == 0) {
            return sim::fap::STUB_BASE + 4u * static_cast<uint32_t>(i);
        }
    }
    return 0;
}

uint32_t place(const std::vector<uint16_t>& code) {
    auto bytes = static_cast<uint32_t>(code.size() * 2);
    uint32_t at = sim::fap::heap_alloc(bytes);
    std::memcpy(sim::fap::host_span(at, bytes), code.data(), bytes);
    return at;
}

void hand_over(benchmark::State& state, bool package) {
    if (std::string error = control::boot({"--log-level", "none"}); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    PingPong game;
    game.package = package;
    if (package) {
        if (std::string error = sim::fap::load(DIST + "/vellano.fap", false); !error.empty()) {
            control::finish();
            state.SkipWithError(error.c_str());
            return;
        }
        game.set_stub = stub_of("furi_thread_flags_set") | 1u;
        game.wait_stub = stub_of("furi_thread_flags_wait") | 1u;
        // r0: the other thread, r1: the set stub, r2: the wait stub, r3: the rounds.
        const std::vector<uint16_t> save = {0xB5F0, 0x4604, 0x460D, 0x4616, 0x461F}; // push, movs
        const std::vector<uint16_t> set = {0x4620, 0x2101, 0x47A8};                  // set(r4, 1)
        const std::vector<uint16_t> wait = {0x2001, 0x2100, 0x2200, 0x3A01,
                                            0x47B0}; // wait(1, 0, forever)
        // subs r7, #1; bne back to the first set or wait (11 halfwords before the bne's pc);
        // pop {r4-r7, pc}
        const std::vector<uint16_t> back = {0x3F01, 0xD1F5, 0xBDF0, 0xBF00};
        auto joined = [](std::initializer_list<const std::vector<uint16_t>*> parts) {
            std::vector<uint16_t> code;
            for (const std::vector<uint16_t>* part : parts) {
                for (uint16_t halfword : *part) {
                    code.push_back(halfword);
                }
            }
            return code;
        };
        std::vector<uint16_t> first = joined({&save, &set, &wait, &back});
        std::vector<uint16_t> second = joined({&save, &wait, &set, &back});
        game.routine[0] = place(first);
        game.routine[1] = place(second);
    }
    Side sides[2] = {{&game, 0}, {&game, 1}};
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            game.threads[i] = furi_thread_alloc_ex("hand-over", 2048, play, &sides[i]);
            game.handles[i] =
                package ? sim::fap::handle_of(game.threads[i], sim::fap::Kind::thread) : 0;
        }
        // The waiting side first, so that the first flag finds it started.
        furi_thread_start(game.threads[1]);
        furi_thread_start(game.threads[0]);
        for (FuriThread* thread : game.threads) {
            furi_thread_join(thread);
            if (package) {
                sim::fap::handle_drop(thread);
            }
            furi_thread_free(thread);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * ROUNDS);
    control::finish();
}
BENCHMARK_CAPTURE(hand_over, Host, false)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(hand_over, Package, true)->Repetitions(5)->ReportAggregatesOnly(true);

// Instructions per edge, from the counting run, for the figure of the run without counting.
double instructions_per_edge = 0;

void guest_pulse(benchmark::State& state, Mode mode) {
    bool count = mode == Mode::Counting;
    if (std::string error = sim::fap::load(DIST + "/vellano.fap", count, mode == Mode::CpuClock);
        !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::fap::reset_thread_cores();
    uint32_t callback = sim::fap::function_address("pulse_callback");
    uint32_t pin = 0;
    for (const sim::fap::Export& e : sim::fap::firmware_exports()) {
        if (std::strcmp(e.name, "gpio_ext_pc1") == 0) {
            pin = e.data;
        }
    }
    // The guest's PulseChannel: {pin, rise, fall, duty, hold}, 32-bit pointers.
    uint32_t channel = sim::fap::heap_alloc(20);
    std::memcpy(sim::fap::host_span(channel, 4), &pin, 4);
    bool high = false;
    uint64_t before = sim::fap::instructions_counted();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        high = !high;
        sim::gpio::set_level(1, high);
        sim::fap::enter_guest(callback, &channel, 1);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (mode == Mode::Counting) {
        instructions_per_edge = static_cast<double>(sim::fap::instructions_counted() - before) /
                                static_cast<double>(state.iterations());
    }
    state.counters["guest_instructions_per_edge"] = instructions_per_edge;
    state.counters["guest_instructions_per_s"] =
        instructions_per_edge * static_cast<double>(state.iterations()) / seconds;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    sim::fap::reset_thread_cores();
    sim::fap::release_thread_stack();
}

void host_pulse(benchmark::State& state) {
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

// Raw instruction rate: a two-instruction countdown loop placed in guest memory, one entry
// for a million iterations.
void guest_loop(benchmark::State& state, Mode mode) {
    if (std::string error =
            sim::fap::load(DIST + "/vellano.fap", mode == Mode::Counting, mode == Mode::CpuClock);
        !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::fap::reset_thread_cores();
    // subs r0, #1; bne .-2; bx lr
    const uint16_t code[] = {0x3801, 0xD1FD, 0x4770, 0xBF00};
    uint32_t loop = sim::fap::heap_alloc(sizeof code);
    std::memcpy(sim::fap::host_span(loop, sizeof code), code, sizeof code);
    constexpr uint32_t ITERATIONS = 1000000;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint32_t n = ITERATIONS;
        sim::fap::enter_guest(loop | 1u, &n, 1);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["guest_instructions_per_s"] =
        2.0 * ITERATIONS * static_cast<double>(state.iterations()) / seconds;
    sim::fap::reset_thread_cores();
    sim::fap::release_thread_stack();
}
BENCHMARK_CAPTURE(guest_loop, Counting, Mode::Counting)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(guest_loop, NotCounting, Mode::Plain)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(guest_loop, CpuClock, Mode::CpuClock)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_CAPTURE(guest_pulse, Counting, Mode::Counting)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(guest_pulse, NotCounting, Mode::Plain)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(guest_pulse, CpuClock, Mode::CpuClock)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(host_pulse)->Repetitions(5)->ReportAggregatesOnly(true);

// Corvash's capacity: unbroken input at the line rate for 30 s, as BM_Capacity_Paced.
void capacity(benchmark::State& state, bool package) {
    if (package) {
        setenv("FLIPSIM_FAP_DIR", DIST.c_str(), 1);
    } else {
        unsetenv("FLIPSIM_FAP_DIR");
    }
    for (auto _ : state) {
        Stream stream;
        if (!bench::capacity_run(state, stream)) {
            break;
        }
    }
    unsetenv("FLIPSIM_FAP_DIR");
}
BENCHMARK_CAPTURE(capacity, Host, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(capacity, Package, true)->Iterations(1)->Unit(benchmark::kSecond);

std::string shown_for(uint64_t high_ticks, uint64_t period_ticks) {
    float duty = (static_cast<float>(high_ticks) * 100.0f) / static_cast<float>(period_ticks);
    char text[32];
    std::snprintf(text, sizeof text, "%0.3f", static_cast<double>(duty));
    return text;
}

bool read_screen(std::string& x, std::string& y) {
    control::press(INPUT_KEY_OK);
    for (int i = 0; i < 100 && !control::settle(); ++i) {
    }
    // The numbers are the frame's last aligned string (the title comes first).
    bool found = false;
    for (const std::string& call : control::frame_calls()) {
        char a[32];
        char b[32];
        size_t quote = call.find('"');
        if (call.rfind("draw_str_aligned ", 0) == 0 && quote != std::string::npos &&
            std::sscanf(call.c_str() + quote, "\"%31s  %31[^\"]\"", a, b) == 2) {
            x = a;
            y = b;
            found = true;
        }
    }
    return found;
}

// Both pins at 1 kHz for 10 s of simulated time, a new duty on each every second; each frame
// must show, per axis, the duty before the change or the one after it. A frame is read by OK
// and a 20 ms quiet screen, so at most 50 fit in a second.
void pwm_1khz(benchmark::State& state) {
    setenv("FLIPSIM_FAP_DIR", DIST.c_str(), 1);
    constexpr uint64_t PERIOD = 64000; // 1 ms
    for (auto _ : state) {
        VellanoRun run({"--log-level", "none"});
        if (!run.error().empty()) {
            state.SkipWithError(run.error().c_str());
            return;
        }
        std::string old_x = "0.000";
        std::string old_y = "0.000";
        double frames = 0;
        double wrong = 0;
        for (uint64_t second = 0; second < 10; ++second) {
            uint64_t hx = 6400 + second * 4321;
            uint64_t hy = 57600 - second * 3579;
            char line[64];
            std::snprintf(line, sizeof line, "pwm C1 %.8f 1", static_cast<double>(hx) / 640.0);
            control::run_line(line);
            std::snprintf(line, sizeof line, "pwm C0 %.8f 1", static_cast<double>(hy) / 640.0);
            control::run_line(line);
            std::string new_x = shown_for(hx, PERIOD);
            std::string new_y = shown_for(hy, PERIOD);
            // A second of the device's own time: the run is on the fast clock, so a host
            // second would count as many frames as the host can draw.
            uint64_t end = sim::uptime_ns() + 1'000'000'000u;
            while (sim::uptime_ns() < end) {
                std::string x;
                std::string y;
                if (!read_screen(x, y)) {
                    continue;
                }
                ++frames;
                wrong += (x != old_x && x != new_x) || (y != old_y && y != new_y);
                if (x == new_x) {
                    old_x = new_x;
                }
                if (y == new_y) {
                    old_y = new_y;
                }
            }
        }
        state.counters["frames"] = frames;
        state.counters["wrong_values"] = wrong;
        run.back();
    }
    unsetenv("FLIPSIM_FAP_DIR");
}
BENCHMARK(pwm_1khz)->Iterations(1)->Unit(benchmark::kSecond);

const std::vector<bench::Figure> FIGURES = {
    {"guest_loop/NotCounting", "guest_instructions_per_s", 1e-6, "M/s", bench::Clock::Host,
     "guest instructions a second, a countdown loop (one entry, 2 M instructions)"},
    {"guest_loop/Counting", "guest_instructions_per_s", 1e-6, "M/s", bench::Clock::Host,
     "the same with --stats counting"},
    {"guest_pulse/NotCounting", nullptr, 1e-3, "us/edge", bench::Clock::Host,
     "pulse_callback on the package"},
    {"guest_pulse/Counting", nullptr, 1e-3, "us/edge", bench::Clock::Host,
     "the same with counting"},
    {"host_pulse", nullptr, 1, "ns/edge", bench::Clock::Host, "pulse_callback, host build"},
    {"guest_pulse/NotCounting", "guest_instructions_per_s", 1e-6, "M/s", bench::Clock::Host,
     "guest instructions a second in that callback, entries included"},
    {"capacity/Host", "offered_bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "Corvash, host build, 30 s unbroken at the line rate, rate delivered"},
    {"capacity/Package", "offered_bytes_per_s", 1, "bytes/s", bench::Clock::Sim,
     "the same, the package"},
    {"capacity/Package", "lost_percent", 1, "%", bench::Clock::Count, "the package's bytes lost"},
    {"pwm_1khz", "frames", 1, "frames", bench::Clock::Count,
     "Vellano's package, both pins at 1 kHz for 10 s of simulated time"},
    {"pwm_1khz", "wrong_values", 1, "frames", bench::Clock::Count,
     "frames showing a value the signal never had"},
    {"guest_loop/CpuClock", "guest_instructions_per_s", 1e-6, "M/s", bench::Clock::Host,
     "the countdown loop on the instruction clock (--cpu-clock)"},
    {"guest_pulse/CpuClock", nullptr, 1e-3, "us/edge", bench::Clock::Host,
     "pulse_callback on the package, on the instruction clock"},
    {"pin_interrupt/Host", nullptr, 1, "ns", bench::Clock::Host,
     "one pin interrupt into Vellano, entry to pulse_callback's return, host build"},
    {"pin_interrupt/Package", nullptr, 1, "ns", bench::Clock::Host, "the same, the package"},
    {"hand_over/Host", nullptr, 0.5e-3 / ROUNDS * 1e3, "ns", bench::Clock::Host,
     "one hand-over between two threads waiting on thread flags, host build"},
    {"hand_over/Package", nullptr, 0.5e-3 / ROUNDS * 1e3, "ns", bench::Clock::Host,
     "the same from guest code, the package"},
    // The table's other times, for its labels.
    {"guest_pulse/Counting", "guest_instructions_per_s", 1, "/s", bench::Clock::Host, nullptr},
    {"guest_pulse/CpuClock", "guest_instructions_per_s", 1, "/s", bench::Clock::Host, nullptr},
    {"capacity/Host", "seconds", 1, "s", bench::Clock::Sim, nullptr},
    {"capacity/Package", "seconds", 1, "s", bench::Clock::Sim, nullptr},
};

const std::vector<bench::Ratio> RATIOS = {
    {2, 4, "pulse_callback per edge: package / host build", 1000},
    {0, 1, "countdown loop: not counting / counting"},
    {7, 6, "capacity: package's delivered rate / host build's"},
    {7, -1, "capacity: package's delivered rate / the line's 11,520 bytes/s"},
    {11, 0, "countdown loop: on the instruction clock / not counting"},
    {2, 12, "pulse_callback per edge: not counting / on the instruction clock"},
    {14, 13, "pin interrupt: package / host build"},
    {16, 15, "hand-over: package / host build"},
};

} // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv, FIGURES, RATIOS);
}
