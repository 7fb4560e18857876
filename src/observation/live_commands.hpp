#pragma once

// The blocking work of the live switch commands and of the live status read:
// each holds the live runtime's mutex for its whole run (a stop may take up
// to the stop deadline) and answers a copy of the status afterwards. They run
// on the blocking pool, never on the shell's main thread.

#include <expected>
#include <memory>
#include <optional>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "strategy/live_strategy.hpp"
#include "strategy/live_strategy_run.hpp"
#include "telemetry/read_budget.hpp"

#include "live/publisher.hpp"
#include "observation/live_command_error.hpp"
#include "observation/live_service.hpp"

namespace zv::observation {

using LiveStatusResult = std::expected<live::LiveStatusDto, LiveCommandError>;

// Starts or stops the worker. Starting refuses after the quit began; a worker
// already running is left as it is.
LiveStatusResult apply_live_enabled(LiveService& service, bool enabled);

// Selects the simulator to observe: a change stops the worker, publishes the
// disabled status of the new simulator under a new demand generation and
// restarts the worker only when one was running.
LiveStatusResult apply_live_source(LiveService& service, live::SimulatorKind simulator);

// The status through the lease cuts at the live clock's now.
LiveStatusResult read_live_snapshot(LiveService& service);

// The native fuel and pit observations of the current status, or none when
// the live state is not active, moved between the two status reads around the
// collection, or no analysis worker runs; a status read that fails is a
// source error.
std::expected<std::optional<kernel::FuelPitObservations>, LiveCommandError> read_live_competition(
    LiveService& service);

// The live publication number a strategy request is made against; none when
// the live state lock is unusable.
std::optional<std::uint64_t> live_publication(LiveService& service);

// One evaluation of the live strategy under `policy` (already validated)
// within `budget`: "deadlineExceeded" when the budget ends, "sourceError"
// when the live state moved from `publication` or could not be read.
std::expected<strategy::LiveStrategyResult, LiveCommandError> read_live_strategy(
    LiveService& service, const strategy::StrategyPolicy& policy, const telemetry::ReadBudget& budget,
    std::uint64_t publication);

// What a long-lived strategy evaluator lends the run: the service's live
// side, looked up at every call (a service gone reads nothing), and the
// analysis worker's kernel; none without an analysis worker.
std::optional<strategy::StrategyLiveSide> live_strategy_side(const std::shared_ptr<LiveService>& service);

// The process's gate for Le Mans Ultimate overlays. It admits every time:
// a refusal reaches the front end only as a build the live source refused.
bool lmu_admission_allowed();

// True exactly when the status is Le Mans Ultimate's and live observation
// stopped on a game build it does not support.
bool lmu_build_refused(const live::LiveStatusDto& status);

}  // namespace zv::observation
