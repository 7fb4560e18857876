// The live iRacing session info: one parse of a full grid's text, which runs
// whenever the simulator raises its session-info counter, and the impact step
// that runs on every frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "live/iracing/impact.hpp"
#include "live/iracing/roster.hpp"
#include "support/session_info_text.hpp"

namespace {

namespace ir = zv::live::iracing;
using zv::live::ChannelCheck;

void BM_ParseFullGrid(benchmark::State& state) {
    const std::string text = zv::test::live_session_info_text(64);
    for (auto _ : state) {
        auto info = ir::parse_session_info(std::as_bytes(std::span(text)));
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFullGrid)->Unit(benchmark::kMicrosecond);

void BM_ImpactStep(benchmark::State& state) {
    ir::ImpactState impacts;
    double t = 0.0;
    float accel = 0.0F;
    for (auto _ : state) {
        t += 1.0 / 60;
        accel = accel > 10.0F ? 0.0F : accel + 1.0F;  // steps well below a counted impact
        benchmark::DoNotOptimize(ir::step_impact(impacts, ChannelCheck::valid_f32(static_cast<float>(t)), t,
                                                 ChannelCheck::valid_f32(accel), ChannelCheck::valid_f32(0.0F),
                                                 std::uint8_t{4}));
    }
}
BENCHMARK(BM_ImpactStep);

}  // namespace

BENCHMARK_MAIN();
