// The practice programme's step per frame beside the kernel step, in the same
// run: replayed stints of frames with a 60-car scoring block, out of the pit
// lane for ten laps and back in for one, applied one by one as the worker
// applies them. With a programme installed every pit exit opens a run, every
// published lap is counted and judged, and every pit entry closes the run
// into a stored-result row (the writer's channel only queues it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "scoring_field_bench_support.hpp"
#include "support/frame_replay.hpp"

namespace {

using zv::bench::sixty_car_field;

constexpr int kFramesPerLap = 600;
constexpr int kStintFrames = 11 * kFramesPerLap;  // ten laps out, one in the pit lane
constexpr int kStints = 6;

std::vector<zv::live::SinkMessage> programme_bench_frames() {
    const auto field = sixty_car_field();
    zv::test::FrameReplaySettings settings;
    settings.frames_per_lap = kFramesPerLap;
    zv::test::FrameReplay replay(settings);
    std::vector<zv::live::SinkMessage> messages;
    messages.reserve(kStints * kStintFrames);
    for (int i = 0; i < kStints * kStintFrames; ++i) {
        const bool in_pit = i % kStintFrames >= kStintFrames - kFramesPerLap;
        messages.emplace_back(replay.next([&](zv::live::LiveFrame& frame) {
            frame.scoring_block = field;
            frame.on_pit_road = in_pit;
        }));
    }
    return messages;
}

// Three stints: laps, a version-2 consistency with a laps condition, and a best lap a
// second under the session's best, which the replay's equal laps never meet, so every
// later pit exit retries it.
zv::kernel::ProgrammeRunState bench_programme() {
    using namespace zv::programme_model;
    auto stint = [](std::uint8_t index, Measure measure) {
        return PlannedStint{.index = index,
                            .id = "s" + std::to_string(index),
                            .label = "Stint",
                            .primary = {"p" + std::to_string(index), "Primary", std::move(measure)}};
    };
    PlannedStint consistency = stint(2, ConsistencyV2{{.max_sigma_pct = 1, .max_pace_delta_pct = 2}});
    consistency.conditions = {{"c2", "Laps", LapsV2{{.min_laps = 5}}}};
    auto engine = build_programme_engine(ProgrammeActivation{
        .activation_id = "bench",
        .car_key = "iracing:car:1",
        .plan = ProgramPlan{.origin = PresetOrigin{"bench"},
                            .title = "Bench",
                            .session_type = PracticeType::fp1,
                            .on_miss = OnMiss::retry,
                            .stints = {stint(1, LapsV1{{.min_laps = 5}}), consistency,
                                       stint(3, BestLapV1{.mode = PreviousBestMinus{1'000}})}}});
    if (!engine) throw std::runtime_error("the bench plan is refused: " + engine.error());
    return zv::kernel::programme_run_state(std::move(*engine));
}

std::unique_ptr<zv::kernel::KernelState> bench_kernel(bool with_programme,
                                                     const std::shared_ptr<zv::kernel::ProgrammeResultChannel>& rows) {
    auto kernel = std::make_unique<zv::kernel::KernelState>(*zv::kernel::KernelState::build());
    if (with_programme) {
        kernel->programme_settlement.writer.emplace(rows);
        zv::kernel::replace_programme_run(*kernel, bench_programme());
    }
    return kernel;
}

// Every frame of the replay timed on its own, without and with the programme,
// the two kernels stepped in turn in the same run; the counters are per frame.
void BM_ProgrammeStepBesideKernelStep(benchmark::State& state) {
    const auto messages = programme_bench_frames();
    std::vector<double> plain_ns;
    std::vector<double> programme_ns;
    std::uint64_t runs_closed = 0;
    std::uint64_t rows_sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = std::make_shared<zv::kernel::ProgrammeResultChannel>();
        auto plain = bench_kernel(false, rows);
        auto with_programme = bench_kernel(true, rows);
        state.ResumeTiming();
        bool plain_first = true;
        for (const auto& message : messages) {
            // Which kernel steps first alternates, so neither always finds the frame in cache.
            const auto timed = [&](zv::kernel::KernelState& kernel) {
                const auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(zv::kernel::step_analysis_kernel(kernel, message));
                return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            };
            if (plain_first) {
                plain_ns.push_back(timed(*plain));
                programme_ns.push_back(timed(*with_programme));
            } else {
                programme_ns.push_back(timed(*with_programme));
                plain_ns.push_back(timed(*plain));
            }
            plain_first = !plain_first;
        }
        state.PauseTiming();
        runs_closed += with_programme->programme->engine.run_counter;
        rows_sent += rows->size();
        state.ResumeTiming();
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    const auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    state.counters["kernel_mean_ns"] = mean(plain_ns);
    state.counters["with_programme_mean_ns"] = mean(programme_ns);
    state.counters["programme_mean_ns"] = mean(programme_ns) - mean(plain_ns);
    state.counters["kernel_p99_ns"] = quantile(plain_ns, 0.99);
    state.counters["with_programme_p99_ns"] = quantile(programme_ns, 0.99);
    // The share of the 60 Hz frame (16.67 ms) the step with the programme takes, in per cent.
    state.counters["frame_share_pct"] = mean(programme_ns) / 16'666'667.0 * 100.0;
    const auto per_replay = [&](std::uint64_t n) {
        return static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    };
    state.counters["runs_per_replay"] = per_replay(runs_closed);
    state.counters["rows_per_replay"] = per_replay(rows_sent);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_ProgrammeStepBesideKernelStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
