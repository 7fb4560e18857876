#pragma once

// One evaluation of the live strategy: gathers what the computation needs
// from the running system (the published status, the fuel and pit
// observations, the kernel's native observations with the crossing
// population and the fuel-level anchor), proves by re-reading that the live
// state did not move meanwhile, and runs the computation outside every lock.
// Runs on the blocking pool under the caller's read budget.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/scoring/live_competition.hpp"
#include "strategy/live_strategy.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::strategy {

// What the live host lends the run.
struct StrategyLiveSide {
    // The live host's publication number; it moves with every publication.
    std::function<std::uint64_t()> publication;
    // The live source's clock, in microseconds.
    std::function<std::uint64_t()> now_us;
    // The published status; none when it cannot be read.
    std::function<std::optional<live::LiveStatusDto>()> read_status;
    std::shared_ptr<kernel::AnalysisKernel> kernel;
    std::shared_ptr<kernel::SharedLiveCompetition> competition;
};

enum class StrategyRunFailure : std::uint8_t {
    unreadable = 0,  // the status read failed
    budget = 4,      // the budget ran out or was cancelled
    moved = 5,       // the live state moved under the run
};

struct StrategyRunOutput {
    live::LiveStatusDto frame;
    LiveStrategyResult result;
    std::uint64_t computed_at_us = 0;
};

// The observation request of a published status for the kernel's readers.
kernel::ObservationRequest observation_request_of(const live::LiveStatusDto& status);

std::expected<StrategyRunOutput, StrategyRunFailure> run_live_strategy_evaluation(
    const StrategyLiveSide& side, std::uint64_t requested_publication, const StrategyPolicy& policy,
    const telemetry::ReadBudget& budget);

}  // namespace zv::strategy
