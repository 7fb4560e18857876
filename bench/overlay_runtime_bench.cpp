// The overlay frame step for the built-in race scene with a 60-car field
// (scene choice, the kernel's readouts, flags and wheel slip, standings,
// relative and track-relative rows with their gaps) and the visual lane
// script of a full scene's frame, beside the kernel step over the same
// replayed frames, in one run. The 60 Hz frame is 16.7 ms; the goal for the
// step and its script together is 1% of it. Counters give the mean, median
// and 99th percentile of each part in nanoseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

#include "overlays/runtime.hpp"
#include "overlays/visual_lane.hpp"
#include "support/overlay_field_replay.hpp"
#include "support/overlay_frame_fixture.hpp"

namespace {

constexpr std::size_t kSizeHint = 64 * 1024;

struct Figures {
    std::vector<double> ns;

    void add(std::chrono::nanoseconds d) { ns.push_back(static_cast<double>(d.count())); }
    void report(benchmark::State& state, const std::string& name) {
        std::sort(ns.begin(), ns.end());
        const auto at = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]; };
        state.counters[name + "_mean_ns"] = std::accumulate(ns.begin(), ns.end(), 0.0) / static_cast<double>(ns.size());
        state.counters[name + "_p50_ns"] = at(0.50);
        state.counters[name + "_p99_ns"] = at(0.99);
    }
};

void BM_OverlayFrameStepBesideKernelStep(benchmark::State& state) {
    zv::test_support::FieldReplay field(zv::core::SimulatorKind::iracing);
    zv::overlays::OverlayRuntimeCache cache;
    // A lap first, so that every car has crossings to time its gaps from.
    for (int i = 0; i < 300; ++i) field.advance();
    const zv::overlays::OverlayLiveSources sources = field.sources();
    zv::overlays::OverlayFrame scene_frame = zv::test_support::full_scene_frame(60);
    Figures step;
    Figures script;
    Figures together;
    Figures kernel;
    std::size_t script_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        field.advance();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto frame = zv::overlays::overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache);
        const auto stepped = std::chrono::steady_clock::now();
        auto lane = zv::overlays::build_visual_lane_script(scene_frame, "en", kSizeHint);
        const auto written = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(frame);
        benchmark::DoNotOptimize(lane);
        if (!frame || !frame->rows.timing || !lane) {
            state.SkipWithError("the frame was not committed or its script was refused");
            return;
        }
        script_bytes = lane->size();
        step.add(stepped - start);
        script.add(written - stepped);
        together.add(written - start);
        kernel.add(field.last_kernel_step());
    }
    step.report(state, "frame_step");
    script.report(state, "lane_script");
    together.report(state, "step_and_script");
    kernel.report(state, "kernel_step");
    state.counters["script_bytes"] = static_cast<double>(script_bytes);
}
BENCHMARK(BM_OverlayFrameStepBesideKernelStep)->Unit(benchmark::kMicrosecond)->Iterations(3'000);

}  // namespace

BENCHMARK_MAIN();
