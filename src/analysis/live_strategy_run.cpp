/*
 * Runs one live strategy evaluation against a single status frame and gives out a result only if
 * the live side stood still meanwhile. Observations and kernel evidence are gathered for that
 * frame, then the status is read again before and after a first computation whose result is
 * dropped. The second computation gives the answer. A changed publication or status ends the run
 * as moved, and a status that cannot be read ends it as unreadable.
 */
#include "analysis/live_strategy_run.hpp"

#include "analysis/live_blocks.hpp"
#include "analysis/native_observation.hpp"
#include "analysis/strategy_policy_commands.hpp"

namespace zv::analysis {

namespace {

bool strategy_budget_spent(const telemetry::ReadBudget& budget) { return !telemetry::check_read_budget(budget); }

// The scope of a kernel fuel observation as the request's keys carry it.
ObservationScopeKeys fuel_observation_keys(const FuelObservation& observation) {
    ObservationScopeKeys keys;
    keys.session_key = observation.session_key;
    keys.identity = observation.identity;
    return keys;
}

FuelLevelAnchor anchor_of(const FuelObservation& o, std::uint64_t revision) {
    // The flags must be exactly 1, 1 and 0, so any other code makes the anchor unusable. It is
    // still returned with its litres, and the reader has to look at the flag.
    const bool usable = !o.continuity_unknown && !o.coherence_limited && o.on_track == 1 && o.track_signal == 1 &&
                        o.in_pit_unknown == 0 && o.identity.has_value();
    return FuelLevelAnchor{o.epoch, fuel_observation_keys(o), o.acquisition_us, revision, o.fuel_litres, usable};
}

// The status stands where the run found it: same context, session and readiness.
bool status_unmoved(const live::LiveStatusDto& first, const live::LiveStatusDto& again) {
    // The revision is not compared, so a frame that differs in nothing but its revision, with the
    // same readiness, still counts as unmoved.
    return first.generation == again.generation && first.context_revision == again.context_revision &&
           first.selected_source == again.selected_source && first.session == again.session &&
           is_policy_frame_ready_and_fresh(first) == is_policy_frame_ready_and_fresh(again);
}

}  // namespace

ObservationRequest observation_request_of(const live::LiveStatusDto& status) {
    ObservationRequest request;
    request.epoch = ObservationEpoch{status.generation, status.context_revision, simulator_byte(status.selected_source)};
    request.revision_bound = status.revision;
    if (status.session) {
        request.keys.session_key = status.session->source_session_key;
        request.keys.identity = status.session->identity;
    }
    // Without a tracked telemetry lease these three fields keep their defaults, so no age is
    // claimed for it.
    if (status.freshness && status.freshness->telemetry.state == live::LeaseState::tracked) {
        request.telemetry_stale = status.freshness->telemetry.expired;
        request.observation_age_ms = status.freshness->telemetry.age_ms;
        request.max_age_ms = status.freshness->telemetry.budget_ms;
    }
    request.session_stale = status.state.kind != live::LiveStateKind::active;
    return request;
}

std::expected<StrategyRunOutput, StrategyRunFailure> run_live_strategy_evaluation(
    const StrategyLiveSide& side, std::uint64_t requested_publication, const StrategyPolicy& policy,
    const telemetry::ReadBudget& budget) {
    if (strategy_budget_spent(budget)) return std::unexpected(StrategyRunFailure::budget);
    if (side.publication() != requested_publication) return std::unexpected(StrategyRunFailure::moved);
    const std::uint64_t observed_at = side.now_us();
    const std::optional<live::LiveStatusDto> frame = side.read_status();
    if (!frame) return std::unexpected(StrategyRunFailure::unreadable);

    const std::optional<FuelPitObservations> observations =
        collect_fuel_pit_observations(*side.competition, *frame, observed_at);

    StrategyEvidence evidence;
    evidence.observed_at_us = observed_at;
    evidence.request = observation_request_of(*frame);
    // A frame that is not ready and fresh skips the kernel read; the policy is still computed,
    // with neither crossings nor an anchor filled in.
    if (is_policy_frame_ready_and_fresh(*frame)) {
        auto snapshot = read_native_observations(*side.kernel, *evidence.request, budget);
        if (!snapshot) {
            return std::unexpected(snapshot.error() == SnapshotFailure::deadline ? StrategyRunFailure::budget
                                                                                 : StrategyRunFailure::moved);
        }
        std::vector<RetainedWindowView> views;
        for (const SharedRetainedWindow& window : snapshot->retained) {
            // A window that gives no view is left out and does not fail the run.
            if (auto view = snapshot_retained_window(window)) views.push_back(std::move(*view));
        }
        evidence.crossings =
            observe_crossing_population(views, evidence.request->epoch, frame->revision, &snapshot->native_metrics);
        if (snapshot->fuel_laps.current) {
            evidence.anchor = anchor_of(*snapshot->fuel_laps.current, snapshot->observation_revision);
        }
    }

    const auto stable_read = [&]() -> std::expected<void, StrategyRunFailure> {
        const std::optional<live::LiveStatusDto> again = side.read_status();
        if (!again) return std::unexpected(StrategyRunFailure::unreadable);
        // The publication is checked after the status read, so a change during that read is
        // noticed too.
        if (side.publication() != requested_publication || !status_unmoved(*frame, *again)) {
            return std::unexpected(StrategyRunFailure::moved);
        }
        return {};
    };
    if (auto stable = stable_read(); !stable) return std::unexpected(stable.error());
    (void)compute_live_strategy(policy, *frame, observations, evidence, side.now_us());
    if (auto stable = stable_read(); !stable) return std::unexpected(stable.error());
    // Taken once, after the second stable read, and used both for the computation and in the
    // output, so the result and its time agree.
    const std::uint64_t computed_at = side.now_us();
    LiveStrategyResult result = compute_live_strategy(policy, *frame, observations, evidence, computed_at);

    // The last computation may itself have used up the budget or been overtaken by a new
    // publication, so both are checked once more before the result leaves.
    if (strategy_budget_spent(budget)) return std::unexpected(StrategyRunFailure::budget);
    if (side.publication() != requested_publication) return std::unexpected(StrategyRunFailure::moved);
    return StrategyRunOutput{*frame, std::move(result), computed_at};
}

}  // namespace zv::analysis
