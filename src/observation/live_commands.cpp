/*
 * Carries out the live switches and live reads on a LiveService and reports failures as a
 * LiveCommandError. The switches lock the runtime, reject a poisoned lock, change the worker and
 * answer a status taken under that same lock. The fuel and strategy reads hold the lock only
 * briefly, so their longer work does not block the switches. Strategy evaluation reaches the live
 * state through callbacks in a StrategyLiveSide, built for one call or for a long-lived evaluator.
 */
#include "observation/live_commands.hpp"

#include "core/try.hpp"
#include "strategy/live_strategy_run.hpp"

namespace zv::observation {

namespace {

// Only a late worker gets its own error; every other failed start becomes source_error.
LiveCommandError spawn_error(live::SpawnFailure failure) {
    return failure == live::SpawnFailure::late_worker_busy ? LiveCommandError::previous_worker_still_stopping
                                                           : LiveCommandError::source_error;
}

}  // namespace

LiveStatusResult apply_live_enabled(LiveService& service, bool enabled) {
    // Runs before the lock is taken, so the views are cleared even when the poisoned check below
    // ends the command.
    if (!enabled) clear_overlay_live_views();
    auto runtime = service.runtime().lock();
    if (runtime.poisoned()) return std::unexpected(LiveCommandError::source_error);
    live::LiveRuntime& live = **runtime;
    if (enabled) {
        // Tested under the lock because wait_live_stopped sets the flag before it asks for the
        // same lock: either this start sees the flag, or the stop gets the lock later and finds
        // the worker.
        if (service.quitting()) return std::unexpected(LiveCommandError::source_unavailable);
        if (auto started = live.spawn_live_worker(); !started) return std::unexpected(spawn_error(started.error()));
    } else if (live.stop_live_worker() == live::StopOutcome::still_busy) {
        return std::unexpected(LiveCommandError::deadline_exceeded);
    }
    return live.current_live_snapshot();
}

LiveStatusResult apply_live_source(LiveService& service, live::SimulatorKind simulator) {
    auto runtime = service.runtime().lock();
    if (runtime.poisoned()) return std::unexpected(LiveCommandError::source_error);
    if (service.quitting()) return std::unexpected(LiveCommandError::source_unavailable);
    live::LiveRuntime& live = **runtime;
    // Taken before the stop, since afterwards has_worker no longer says whether observation was
    // on.
    const bool was_running = live.has_worker();
    if (simulator != live.selected_source()) {
        live.stop_live_worker();
        live.reap_late_worker();
        // The stop's outcome is not looked at; this test decides. Returning here leaves the old
        // source selected and starts no worker.
        if (live.has_late_worker()) return std::unexpected(LiveCommandError::previous_worker_still_stopping);
        live.select_source(simulator, service.source_factory());
        const std::uint64_t generation = live.demand()->next_live_generation();
        live.publisher()->publish_disabled_status(simulator, generation, true);
    }
    if (was_running) {
        if (auto started = live.spawn_live_worker(); !started) return std::unexpected(spawn_error(started.error()));
    }
    return live.current_live_snapshot();
}

LiveStatusResult read_live_snapshot(LiveService& service) {
    auto runtime = service.runtime().lock();
    if (runtime.poisoned()) return std::unexpected(LiveCommandError::source_error);
    return (*runtime)->current_live_snapshot();
}

std::expected<std::optional<kernel::FuelPitObservations>, LiveCommandError> read_live_competition(
    LiveService& service) {
    const live::LiveStatusDto first = ZV_TRY(read_live_snapshot(service));
    std::optional<kernel::FuelPitObservations> observations;
    if (const auto& worker = service.analysis()) {
        observations = kernel::collect_fuel_pit_observations(*worker->competition(), first, service.clock()->now_us());
    }
    const live::LiveStatusDto second = ZV_TRY(read_live_snapshot(service));
    // The lock is free while the observations are collected, so the two reads show whether they
    // belong to one state. With generation 7 and context revision 3 first, then 7 and 4, the
    // result is none, even if something was collected. The active state is tested on the second
    // read only.
    const bool unmoved = first.generation == second.generation &&
                         first.context_revision == second.context_revision &&
                         first.selected_source == second.selected_source &&
                         second.state.kind == live::LiveStateKind::active;
    if (!unmoved) return std::optional<kernel::FuelPitObservations>{};
    return observations;
}

std::optional<std::uint64_t> live_publication(LiveService& service) {
    auto runtime = service.runtime().lock();
    if (runtime.poisoned()) return std::nullopt;
    return (*runtime)->publisher()->publication_count();
}

std::expected<strategy::LiveStrategyResult, LiveCommandError> read_live_strategy(
    LiveService& service, const strategy::StrategyPolicy& policy, const telemetry::ReadBudget& budget,
    std::uint64_t publication) {
    const auto& worker = service.analysis();
    std::shared_ptr<live::LivePublisher> publisher;
    {
        auto runtime = service.runtime().lock();
        if (runtime.poisoned()) return std::unexpected(LiveCommandError::source_error);
        // The publisher pointer is copied out so the guard can end with this block: the evaluation
        // below is given read_status, which takes the runtime's lock itself.
        publisher = (*runtime)->publisher();
    }
    if (!worker) return std::unexpected(LiveCommandError::source_error);
    strategy::StrategyLiveSide side;
    side.publication = [publisher] { return publisher->publication_count(); };
    side.now_us = [clock = service.clock()] { return clock->now_us(); };
    // Holds the service by reference, so this side must not be used after the call returns; a
    // failed read becomes none.
    side.read_status = [&service]() -> std::optional<live::LiveStatusDto> {
        auto status = read_live_snapshot(service);
        if (!status) return std::nullopt;
        return std::move(*status);
    };
    side.kernel = worker->kernel();
    side.competition = worker->competition();
    auto output = strategy::run_live_strategy_evaluation(side, publication, policy, budget);
    if (!output) {
        return std::unexpected(output.error() == strategy::StrategyRunFailure::budget
                                   ? LiveCommandError::deadline_exceeded
                                   : LiveCommandError::source_error);
    }
    return std::move(output->result);
}

std::optional<strategy::StrategyLiveSide> live_strategy_side(const std::shared_ptr<LiveService>& service) {
    if (!service || !service->analysis()) return std::nullopt;
    // The callbacks hold the service weakly, so an evaluator that keeps them does not keep the
    // service alive. The clock has its own pointer and still gives the time once the service is
    // gone.
    const std::weak_ptr<LiveService> weak = service;
    strategy::StrategyLiveSide side;
    side.publication = [weak]() -> std::uint64_t {
        const auto held = weak.lock();
        return held ? live_publication(*held).value_or(0) : 0;
    };
    side.now_us = [clock = service->clock()] { return clock->now_us(); };
    side.read_status = [weak]() -> std::optional<live::LiveStatusDto> {
        const auto held = weak.lock();
        if (!held) return std::nullopt;
        auto status = read_live_snapshot(*held);
        if (!status) return std::nullopt;
        return std::move(*status);
    };
    side.kernel = service->analysis()->kernel();
    side.competition = service->analysis()->competition();
    return side;
}

bool lmu_admission_allowed() { return true; }

bool lmu_build_refused(const live::LiveStatusDto& status) {
    return status.selected_source == live::SimulatorKind::lmu && status.state.kind == live::LiveStateKind::error &&
           status.state.code == "unsupported_build";
}

}  // namespace zv::observation
