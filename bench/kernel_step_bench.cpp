// The live analysis kernel's step per frame: replayed laps of frames that
// carry a 60-car scoring block with the track length, applied one by one as the
// worker applies them (observation window, samples, provenance digest, retained
// laps, lap recorder, and the lap machine: reference, running delta with its zone
// and segment timing, pace, braking cue).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "kernel/overlay_trace.hpp"
#include "kernel_step_frames.hpp"
#include "support/frame_replay.hpp"

namespace {

using zv::bench::sixty_car_field;

constexpr int kFrames = zv::bench::kKernelStepFrames;

std::vector<zv::live::SinkMessage> replayed_frames(zv::core::SimulatorKind simulator = zv::core::SimulatorKind::iracing) {
    return zv::bench::kernel_step_frames(simulator);
}

// One frame per iteration.
void BM_KernelStepPerFrame(benchmark::State& state) {
    const auto messages = replayed_frames();
    auto kernel = zv::kernel::KernelState::build();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == messages.size()) {
            state.PauseTiming();
            kernel = zv::kernel::KernelState::build();
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(zv::kernel::step_analysis_kernel(*kernel, messages[next++]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelStepPerFrame);

// The tail: every frame of the replay timed on its own, from a fresh kernel each
// iteration; the counters are the median, 99th percentile and slowest frame.
void frame_tail(benchmark::State& state, const std::vector<zv::live::SinkMessage>& messages) {
    std::vector<double> all_ns;
    for (auto _ : state) {
        state.PauseTiming();
        auto kernel = zv::kernel::KernelState::build();
        state.ResumeTiming();
        for (const double ns : zv::bench::kernel_step_times(*kernel, messages)) all_ns.push_back(ns);
    }
    std::sort(all_ns.begin(), all_ns.end());
    const auto at = [&](double q) { return all_ns[static_cast<std::size_t>(q * static_cast<double>(all_ns.size() - 1))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = all_ns.back();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_KernelStepFrameTail(benchmark::State& state) { frame_tail(state, replayed_frames()); }
BENCHMARK(BM_KernelStepFrameTail)->Unit(benchmark::kMillisecond);

void BM_KernelStepFrameTailWheelSlip(benchmark::State& state) {
    frame_tail(state, replayed_frames(zv::core::SimulatorKind::lmu));
}
BENCHMARK(BM_KernelStepFrameTailWheelSlip)->Unit(benchmark::kMillisecond);

// The overlay trace state's own step on frames with wheel readings: the lock,
// the copies and counters, the trailing sample and the wheel slip.
void BM_OverlayTraceStep(benchmark::State& state) {
    const auto messages = replayed_frames(zv::core::SimulatorKind::lmu);
    std::vector<zv::kernel::TimingView> timings;
    for (const auto& message : messages) {
        timings.push_back(zv::kernel::timing_view_of(std::get<zv::live::LiveObservation>(message)));
    }
    zv::kernel::OverlayTraceCell cell;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == messages.size()) next = 0;  // the clock goes back: a regression and a gap, then on
        const auto& observation = std::get<zv::live::LiveObservation>(messages[next]);
        zv::kernel::advance_overlay_trace(cell, zv::kernel::OverlayTraceInput{
                                                    .epoch = zv::kernel::epoch_of(observation.context),
                                                    .frame = &observation,
                                                    .timing = &timings[next],
                                                    .reference_revision = 0,
                                                    .delta = 0.1,
                                                });
        ++next;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverlayTraceStep);

// Resident memory in KiB, from /proc/self/statm (pages of 4 KiB on the machines we measure).
double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    statm >> size >> resident;
    return resident * 4.0;
}

// A three-hour race replayed at 60 Hz (laps of 90 s): the kernel's retained
// windows and trackers have fixed capacities, so its memory after ten minutes
// and after three hours should be the same.
void BM_KernelThreeHourReplayMemory(benchmark::State& state) {
    const auto field = sixty_car_field();
    constexpr std::uint64_t kTenMinutes = 60ULL * 60 * 10;
    constexpr std::uint64_t kThreeHours = 60ULL * 60 * 60 * 3;
    for (auto _ : state) {
        zv::test::FrameReplaySettings settings;
        settings.frames_per_lap = 90 * 60;
        zv::test::FrameReplay replay(settings);
        auto kernel = zv::kernel::KernelState::build();
        double at_ten_minutes = 0;
        for (std::uint64_t frame = 1; frame <= kThreeHours; ++frame) {
            const zv::live::SinkMessage message =
                replay.next([&](zv::live::LiveFrame& live) { live.scoring_block = field; });
            benchmark::DoNotOptimize(zv::kernel::step_analysis_kernel(*kernel, message));
            if (frame == kTenMinutes) at_ten_minutes = resident_kib();
            if (frame == kTenMinutes * 6) state.counters["rss_1h_kib"] = resident_kib();
            if (frame == kTenMinutes * 12) state.counters["rss_2h_kib"] = resident_kib();
        }
        state.counters["rss_10min_kib"] = at_ten_minutes;
        state.counters["rss_3h_kib"] = resident_kib();
    }
}
BENCHMARK(BM_KernelThreeHourReplayMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
