// One live strategy evaluation on request, as `get_live_strategy` runs it:
// the status read, the fuel and pit observations copied from the competition
// record, the kernel's native observations (eight retained laps) with the
// crossing population and the fuel-level anchor, two stability re-reads and
// the two computations under a native-window consumption policy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "strategy/live_strategy_run.hpp"
#include "support/frame_replay.hpp"

namespace {

using namespace zv;

test::FrameReplaySettings strategy_bench_laps() {
    test::FrameReplaySettings settings;
    settings.frames_per_lap = 600;
    return settings;
}

struct StrategyBenchRig {
    test::FrameReplay replay{strategy_bench_laps()};
    std::shared_ptr<kernel::AnalysisKernel> kernel =
        std::make_shared<kernel::AnalysisKernel>(std::move(*kernel::KernelState::build()));
    std::shared_ptr<kernel::SharedLiveCompetition> competition =
        std::make_shared<kernel::SharedLiveCompetition>();
    live::LiveStatusDto status;

    StrategyBenchRig() {
        // Ten laps of 600 frames with the fuel falling, under the competition gate.
        for (int i = 0; i < 6'001; ++i) {
            const auto message = replay.next([](live::LiveFrame& frame) {
                test::under_competition_gate(frame);
                frame.fuel_amount = live::ChannelCheck::valid_f32(80.0F - 0.001F * static_cast<float>(frame.tick));
                frame.fuel_capacity = live::ChannelCheck::valid_f32(100.0F);
            });
            kernel::step_analysis_kernel(kernel->state(), message);
            kernel::update_live_competition(competition->state, message);
        }
        status = test::published_status_of(replay, 1'000);
    }
};

strategy::StrategyPolicy native_policy() {
    strategy::StrategyPolicy p;
    p.revision = 1;
    p.consumption = strategy::ConsumptionNativeEligibleLast{5};
    p.reserve_laps = 1.0;
    p.horizon = strategy::HorizonExplicitRemainingLaps{120};
    p.tank = strategy::TankNativeOnly{};
    p.maximum_stops = 8;
    p.refuel_allowed = true;
    p.rounding = strategy::RoundingCeilingIncrement{1.0};
    p.service.fuel_rate_litres_per_second = 2.0;
    p.service.fixed_stationary_seconds = 5.0;
    p.service.pit_lane_loss_seconds = 20.0;
    return p;
}

void BM_LiveStrategyEvaluation(benchmark::State& state) {
    StrategyBenchRig rig;
    const strategy::StrategyPolicy policy = native_policy();
    strategy::StrategyLiveSide side;
    side.publication = [] { return std::uint64_t{7}; };
    const std::uint64_t now = rig.replay.last()->frame->published_stamp_us + 100;
    side.now_us = [now] { return now; };
    side.read_status = [&rig] { return std::optional<live::LiveStatusDto>(rig.status); };
    side.kernel = rig.kernel;
    side.competition = rig.competition;
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        auto output = strategy::run_live_strategy_evaluation(side, 7, policy, budget);
        if (!output || !output->result.plan) {
            state.SkipWithError("the evaluation gave no plan");
            break;
        }
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_LiveStrategyEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
