// What one edge costs on the simulated device: the pin's delivery in interrupt context with
// the edge handler's timing and duty computation, alternating rising and falling edges.
#include <benchmark/benchmark.h>

#include "sim/gpio/control.h"
#include "vellano/accel.h"

namespace {

void BM_EdgeThroughPulseCallback(benchmark::State& state) {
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
BENCHMARK(BM_EdgeThroughPulseCallback);

} // namespace

BENCHMARK_MAIN();
