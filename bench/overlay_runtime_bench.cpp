// The overlay frame step for the built-in race scene with a 60-car field
// (scene choice, the kernel's readouts, flags and wheel slip, standings,
// relative and track-relative rows with their gaps) and the visual lane
// script of a full scene's frame, beside the kernel step over the same
// replayed frames, in one run, without and with the session's roster. The
// 60 Hz frame is 16.7 ms; the goal for the step and its script together is 1%
// of it. Counters give the mean, median and 99th percentile of each part in
// nanoseconds, and the script's size; a last run measures the process's
// memory over a three-hour race.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "frame_time_figures.hpp"
#include "callouts/callout_loop.hpp"
#include "overlays/bridge/bridge.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/frame/visual_lane.hpp"
#include "support/overlay_field_replay.hpp"
#include "support/overlay_frame_fixture.hpp"

namespace {

constexpr std::size_t kSizeHint = 64 * 1024;

using Figures = zv::bench::FrameTimeFigures;

// How the bridge paces its passes. With a `spacing`, each step comes that
// long after the last, the field advanced by the live frames played
// meanwhile, as the bridge's visual frames come in the running program: the
// thread sleeps between them and finds its caches as the other threads left
// them. With `callouts`, the call-out loop sees each committed frame after
// the step, as every pass of the bridge runs it.
struct Pacing {
    std::chrono::milliseconds spacing{};
    int frames_per_step = 1;
    bool callouts = false;
};

void frame_step_beside_kernel_step(benchmark::State& state, const zv::test_support::FieldScript& field_script,
                                   Pacing pacing = {}) {
    zv::test_support::FieldReplay field(zv::core::SimulatorKind::iracing, field_script);
    zv::readout::OverlayRuntimeCache cache;
    const zv::readout::OverlayLiveSources sources = field.sources();
    // A lap first, stepped as the bridge steps it, so that the step's cache
    // holds every car's crossings to time its gaps from: what is timed is the
    // race, not the step's first sight of the field.
    for (int i = 0; i < 300; ++i) {
        field.advance();
        auto warm = zv::readout::overlay_runtime_frame_step(sources, field.scene_handle(), nullptr, cache);
        benchmark::DoNotOptimize(warm);
    }
    zv::readout::OverlayFrame scene_frame = zv::test_support::full_scene_frame(60);
    Figures step;
    Figures script;
    Figures together;
    Figures kernel;
    Figures callouts;
    // The program's scheduler on the clock the frames are stamped with.
    zv::readout::CalloutLoop loop;
    if (pacing.callouts) {
        loop = zv::callouts::make_callout_loop(
            std::shared_ptr<const zv::core::Clock>(std::shared_ptr<void>(), &field.replay().clock()),
            [] { return std::optional<std::string>("en"); });
    }
    bool first_pass = true;
    std::size_t script_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < pacing.frames_per_step; ++i) field.advance();
        if (pacing.spacing.count() > 0) std::this_thread::sleep_for(pacing.spacing);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto frame = zv::readout::overlay_runtime_frame_step(sources, field.scene_handle(), nullptr, cache);
        const auto stepped_alone = std::chrono::steady_clock::now();
        if (loop && frame) {
            const zv::readout::CalloutPass pass{&*frame, field.scenes(),
                                                 zv::overlays::bridge_stamp(cache.trace_cell.get()), first_pass};
            first_pass = false;
            auto card = loop(pass);
            benchmark::DoNotOptimize(card);
            callouts.add(std::chrono::steady_clock::now() - stepped_alone);
        }
        const auto stepped = std::chrono::steady_clock::now();
        auto lane = zv::readout::build_visual_lane_script(scene_frame, "en", kSizeHint);
        const auto written = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(frame);
        benchmark::DoNotOptimize(lane);
        if (!frame || !frame->rows.timing || !lane) {
            state.SkipWithError("the frame was not committed or its script was refused");
            return;
        }
        script_bytes = lane->size();
        step.add(stepped_alone - start);
        script.add(written - stepped);
        together.add((stepped_alone - start) + (written - stepped));
        kernel.add(field.last_kernel_step());
    }
    step.report(state, "frame_step");
    callouts.report(state, "callout_pass");
    script.report(state, "lane_script");
    together.report(state, "step_and_script");
    kernel.report(state, "kernel_step");
    state.counters["script_bytes"] = static_cast<double>(script_bytes);
}

void BM_OverlayFrameStepBesideKernelStep(benchmark::State& state) { frame_step_beside_kernel_step(state, {}); }
BENCHMARK(BM_OverlayFrameStepBesideKernelStep)->Unit(benchmark::kMicrosecond)->Iterations(3'000);

// The same race as an iRacing session gives it: the session information
// names every car's driver, so the tracker follows the field by its slot
// keys, the class gaps are read, and the flags and the player's tyres are
// published.
void BM_OverlayFrameStepWithRosterBesideKernelStep(benchmark::State& state) {
    zv::test_support::FieldScript script;
    script.publish_roster = true;
    frame_step_beside_kernel_step(state, script);
}
BENCHMARK(BM_OverlayFrameStepWithRosterBesideKernelStep)->Unit(benchmark::kMicrosecond)->Iterations(3'000);

// The same race as the running program's bridge takes it: a step every
// 33 ms (its visual frames at 60 Hz come about 30 times a second), two live
// frames apart, with the call-out pass after each. In a loop the step finds
// what it reads in the caches; here, as in the program, mostly not.
void BM_OverlayFrameStepWithRosterAtVisualRate(benchmark::State& state) {
    zv::test_support::FieldScript script;
    script.publish_roster = true;
    frame_step_beside_kernel_step(state, script, Pacing{std::chrono::milliseconds(33), 2, true});
}
BENCHMARK(BM_OverlayFrameStepWithRosterAtVisualRate)->Unit(benchmark::kMicrosecond)->Iterations(600);

// The resident set of the process in kilobytes.
double resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0.0;
}

// Three hours of the same race at 10 Hz through the kernel and the record,
// the frame step every second frame as the bridge's period would take them,
// with the process's resident set after ten minutes, one hour and three
// hours: the step's cache and the kernel grow with their capacities, not
// with the race.
void BM_OverlayFrameStepThreeHourMemory(benchmark::State& state) {
    for (auto _ : state) {
        zv::test_support::FieldReplay field(zv::core::SimulatorKind::iracing);
        zv::readout::OverlayRuntimeCache cache;
        const zv::readout::OverlayLiveSources sources = field.sources();
        constexpr int kFramesPerMinute = 600;
        for (int frame = 1; frame <= 180 * kFramesPerMinute; ++frame) {
            field.advance();
            if (frame % 2 == 0) {
                auto result = zv::readout::overlay_runtime_frame_step(sources, field.scene_handle(), nullptr, cache);
                benchmark::DoNotOptimize(result);
            }
            if (frame == 10 * kFramesPerMinute) state.counters["rss_10min_kb"] = resident_kb();
            if (frame == 60 * kFramesPerMinute) state.counters["rss_1h_kb"] = resident_kb();
        }
        state.counters["rss_3h_kb"] = resident_kb();
        state.counters["tracker_records"] = static_cast<double>(cache.rows.tracker.records.size());
    }
}
BENCHMARK(BM_OverlayFrameStepThreeHourMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
