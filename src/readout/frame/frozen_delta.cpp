/*
 * Turns the laps compared with a frozen reference into one result per frame, then into two
 * readouts. The frame entry point copies the objective store under its lock, reuses the cached
 * result when its key still matches or has a new one made, and checks the store's revision again
 * before handing it out. Both readout functions take that optional result and test it against the
 * frame's scope before they use its figures. The objective store and the cache are shared through
 * the host state, so either lock can be busy and a frame can end up without a result.
 */
#include "readout/frame/frozen_delta.hpp"

#include <cmath>

#include "kernel/live_reads.hpp"

namespace zv::readout {

namespace {

// Start below end, together with the outer bounds, puts both values within 0 to 1. The order is
// strict: 0.25 to 0.5 passes, while an empty stretch (0.5 to 0.5) and a reversed one (0.9 to 0.1)
// fail.
bool fractions_valid(double start, double end) {
    return std::isfinite(start) && start >= 0.0 && std::isfinite(end) && end <= 1.0 && start < end;
}

// The limit applies to the magnitude, so a gain of -0.35 s and a loss of 0.35 s are treated alike.
bool usable_delta(const kernel::MeasuredValue& delta) {
    return delta.available() && std::isfinite(delta.value) && std::abs(delta.value) <= kMaxWindowDeltaSeconds;
}

// The objective revision is not part of this test; objective_evidence compares it separately.
bool made_for(const FrozenDeltaResult& r, const FrozenReadoutScope& scope) {
    return r.account_epoch == scope.account_epoch && r.context == scope.context;
}

// A window shown although not eligible: its stretch was seen, only not whole
// or not from a verified source.
bool shown_partial(kernel::ObjectiveReason reason) {
    using R = kernel::ObjectiveReason;
    // A reason not listed here makes segment_delta reject a window that is not eligible, so a new
    // reason stays hidden until it is added.
    return reason == R::coverage_insufficient || reason == R::native_continuity_unknown ||
           reason == R::coherence_unverified;
}

}  // namespace

// The enumerator's value is the index and is not range checked, so a new enumerator needs its text
// at the same position in the table.
std::string_view frozen_scope_text(FrozenScope scope) {
    static constexpr std::string_view texts[] = {"none", "missing", "scopeChanged", "inactive"};
    return texts[static_cast<std::size_t>(scope)];
}

std::string_view semantic_map_state_text(SemanticMapState state) {
    static constexpr std::string_view texts[] = {"noSelectedReference", "sourceStale",       "scopeChanged",
                                                 "invalidModel",        "noClosedObservation", "observationRejected",
                                                 "semanticMapUnavailable"};
    return texts[static_cast<std::size_t>(state)];
}

// The epochs and the revision are stamped before the first test, so even a result that returns
// early says what it was made for. Such a result keeps with_reference false and has no windows.
FrozenDeltaResult frozen_delta_result(const kernel::ObjectiveStore& store, const live::LiveStatusDto& status,
                                      std::uint64_t account_epoch, std::span<const kernel::SharedRetainedWindow> laps) {
    FrozenDeltaResult out;
    out.account_epoch = account_epoch;
    out.context = kernel::status_epoch(status);
    out.objective_revision = store.revision;
    out.frame_stale = !kernel::objective_snapshot_current(status);
    // Staleness is tested before the store is looked at: a stale frame without an objective reads
    // inactive, not missing.
    if (out.frame_stale) {
        out.scope = FrozenScope::inactive;
        return out;
    }
    if (!store.objective) {
        out.scope = FrozenScope::missing;
        return out;
    }
    const kernel::LiveObjective& objective = *store.objective;
    // The function accepts any copy of the store, so scope is tested here as well, before the
    // objective's fields are copied.
    if (!kernel::objective_in_scope(objective, account_epoch, status)) {
        out.scope = FrozenScope::scope_changed;
        return out;
    }
    out.scope = FrozenScope::none;
    out.with_reference = true;
    out.start_fraction = objective.start_fraction;
    out.end_fraction = objective.end_fraction;
    out.tolerance_s = objective.max_delta_seconds;
    out.required_observations = objective.required_observations;
    out.population = objective.population;
    const kernel::ObjectiveModel model = kernel::judge_objective(objective, status, laps);
    out.state = model.state;
    out.reason = model.reason;
    out.eligible = model.eligible;
    out.matching = model.matching;
    out.official_unknown = model.official_unknown;
    out.windows.reserve(model.observations.size());
    // The order of the observations is kept, because segment_delta takes the last window as the
    // latest. The initializer is positional: reordering the fields of DeltaWindow could swap
    // eligible and within_tolerance unnoticed.
    for (const kernel::ObjectiveObservation& o : model.observations) {
        out.windows.push_back(DeltaWindow{o.digest, o.delta, o.eligible, o.matching, o.official_validity, o.reason});
    }
    return out;
}

std::optional<FrozenDeltaResult> frame_frozen_delta(StrategyHostState& state, const live::LiveStatusDto& status,
                                                    std::uint64_t account_epoch,
                                                    std::span<const kernel::SharedRetainedWindow> laps) {
    if (!state.objectives) return std::nullopt;
    kernel::ObjectiveHost& objectives = *state.objectives;
    FrozenDeltaCache& cache = state.frozen_delta;
    kernel::ObjectiveStore store;
    {
        // The lock is held only to clean and copy the store; the judgement then runs on the copy,
        // which may be outdated by the time it ends.
        auto guard = objectives.store().try_lock();
        if (!guard || guard->poisoned()) return std::nullopt;
        // Dropping comes before copying, so the copy and its revision already reflect a dropped
        // objective.
        if (!kernel::drop_objective_out_of_scope(**guard, status, account_epoch, state.analysis.get())) {
            return std::nullopt;
        }
        store = **guard;
    }
    FrozenDeltaCacheEntry key;
    key.lap_digests.reserve(laps.size());
    // A null lap still adds an entry, which keeps the list at one entry per lap and comparable by
    // position.
    for (const kernel::SharedRetainedWindow& lap : laps) key.lap_digests.push_back(lap ? lap->provenance_digest : "");
    key.objective_revision = store.revision;
    key.account_epoch = account_epoch;
    key.context = kernel::status_epoch(status);
    key.frame_stale = !kernel::objective_snapshot_current(status);

    std::optional<FrozenDeltaResult> result;
    {
        auto guard = cache.try_lock();
        if (!guard || guard->poisoned()) return std::nullopt;
        std::optional<FrozenDeltaCacheEntry>& cached = **guard;
        // The objective itself is not compared; its revision stands for it. Digests are compared
        // in order, so the same laps in another order count as a miss.
        if (cached && cached->lap_digests == key.lap_digests && cached->objective_revision == key.objective_revision &&
            cached->account_epoch == key.account_epoch && cached->context == key.context &&
            cached->frame_stale == key.frame_stale) {
            result = cached->result;
        } else {
            // The result is made while the cache lock is held, so another frame trying the lock
            // meanwhile gets no result instead of computing the same one.
            key.result = frozen_delta_result(store, status, account_epoch, laps);
            result = key.result;
            // The key is moved last, after its result has been copied out; the cache has one slot,
            // so the earlier entry is replaced.
            cached = std::move(key);
        }
    }
    // An objective set or cleared meanwhile makes the result one of the past.
    auto guard = objectives.store().try_lock();
    // If the copy had revision 7 and the store is now at 8, the result is withheld. Its cache
    // entry may stay: the next frame's key carries 8 and does not match it.
    if (!guard || guard->poisoned() || (*guard)->revision != store.revision) return std::nullopt;
    return result;
}

// The order of the tests decides which reason is reported when several apply: a stale lease hides
// a scope change, and both hide a missing reference.
std::expected<SegmentDelta, SemanticMapState> segment_delta(const std::optional<FrozenDeltaResult>& result,
                                                              const FrozenReadoutScope& scope) {
    using R = SemanticMapState;
    if (!result) return std::unexpected(R::no_selected_reference);
    if (!freshness_item_of(scope.frame_lease).current()) return std::unexpected(R::source_stale);
    if (result->frame_stale || !made_for(*result, scope)) return std::unexpected(R::scope_changed);
    if (!result->with_reference) return std::unexpected(R::no_selected_reference);
    if (result->method != kFrozenDeltaMethod || result->windows.size() > kernel::kMaxObjectiveLaps ||
        !fractions_valid(result->start_fraction, result->end_fraction)) {
        return std::unexpected(R::invalid_model);
    }
    if (result->windows.empty()) return std::unexpected(R::no_closed_observation);
    // Just the last window counts. When it is rejected there is no step back to an earlier one,
    // unlike in objective_evidence.
    const DeltaWindow& last = result->windows.back();
    if ((!last.eligible && !shown_partial(last.reason)) || !usable_delta(last.delta)) {
        return std::unexpected(R::observation_rejected);
    }
    // The semantic map field is left at its default, so every delta returned here states that no
    // map is available.
    return SegmentDelta{
        .freshness = scope.frame_lease,
        .partial = !last.eligible,
        .continuity_known = scope.continuity_known,
        .coherence = scope.coherence,
        .start_fraction = result->start_fraction,
        .end_fraction = result->end_fraction,
        .delta = last.delta,
        .criterion_eligible = last.eligible,
        .official_validity_unknown = last.official_validity == live::Validity::unknown,
        .native_reason = last.reason,
    };
}

std::optional<ObjectiveEvidence> objective_evidence(const std::optional<FrozenDeltaResult>& result,
                                                    const FrozenReadoutScope& scope) {
    // Here the revision must match too: a result made for revision 7 gives no evidence to a scope
    // at revision 8.
    if (!result || result->frame_stale || !made_for(*result, scope) ||
        result->objective_revision != scope.objective_revision || !result->with_reference) {
        return std::nullopt;
    }
    if (!scope.session_kind_known || !scope.result_freshness.current()) return std::nullopt;
    if (result->method != kFrozenDeltaMethod || !fractions_valid(result->start_fraction, result->end_fraction)) {
        return std::nullopt;
    }
    if (!std::isfinite(result->tolerance_s) || std::abs(result->tolerance_s) > kernel::kMaxObjectiveDeltaSeconds) {
        return std::nullopt;
    }
    const std::uint64_t most = kernel::kMaxObjectiveLaps;
    // Each count must fit the lap limit, and matching laps are a subset of eligible ones, so 3
    // matching out of 2 eligible refuses the whole evidence.
    if (result->windows.size() > most || result->eligible > most || result->matching > most ||
        result->official_unknown > most || result->matching > result->eligible) {
        return std::nullopt;
    }
    ObjectiveEvidence out;
    // Searches from newest to oldest. With 0.4 eligible, 0.2 eligible and 0.1 not eligible, the
    // answer is 0.2. If no window qualifies the field stays empty, but the evidence is still
    // returned.
    for (auto it = result->windows.rbegin(); it != result->windows.rend(); ++it) {
        if (it->eligible && usable_delta(it->delta)) {
            out.last_eligible_delta_s = it->delta.value;
            break;
        }
    }
    out.freshness = scope.frame_lease;
    out.objective_revision = result->objective_revision;
    out.state = result->state;
    out.reason = result->reason;
    out.population = result->population;
    out.start_fraction = result->start_fraction;
    out.end_fraction = result->end_fraction;
    out.max_delta_seconds = result->tolerance_s;
    out.required_observations = result->required_observations;
    out.eligible_observations = result->eligible;
    out.matching_observations = result->matching;
    out.official_unknown_observations = result->official_unknown;
    return out;
}

}  // namespace zv::readout
