/*
 * Compares retained laps with one frozen reference lap over a stretch and reduces them to a state,
 * a reason and a list of observations. judge_objective rejects a reference from another context
 * first, then walks the laps oldest first, giving a refused lap its reason, and finally counts
 * matches among the newest eligible ones. The small predicates are exported so that other readers
 * apply the same rules. Nothing is kept between calls: the result depends on the arguments alone.
 */
#include "kernel/programme/objective_judgement.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kernel/live_reads.hpp"

namespace zv::kernel {

namespace {

void add_compatibility_limitations(std::vector<CompatibilityLimitation>& into,
                                   const std::vector<CompatibilityLimitation>& flags) {
    // First-seen order is kept and a flag enters once, so a limitation shared by several laps
    // shows up a single time in the model.
    for (const CompatibilityLimitation flag : flags) {
        if (std::ranges::find(into, flag) == into.end()) into.push_back(flag);
    }
}

// Oldest first by start, then by end, then by digest. The digest breaks ties between laps with
// equal times, so the order of the input does not change the judgement.
bool objective_lap_before(const SharedRetainedWindow& a, const SharedRetainedWindow& b) {
    if (a->header.first_acquisition_us != b->header.first_acquisition_us) {
        return a->header.first_acquisition_us < b->header.first_acquisition_us;
    }
    if (a->header.last_acquisition_us != b->header.last_acquisition_us) {
        return a->header.last_acquisition_us < b->header.last_acquisition_us;
    }
    // Plain char may be signed, in which case bytes from 0x80 up would sort below ASCII; comparing
    // them as unsigned gives the same order on every platform.
    return std::ranges::lexicographical_compare(a->provenance_digest, b->provenance_digest,
                                                [](char x, char y) {
                                                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                                });
}

}  // namespace

bool objective_strict(ObjectiveCompatibility compatibility) {
    return compatibility == ObjectiveCompatibility::same_verified_source_context;
}

bool value_available(const MeasuredValue& value) {
    return value.origin == ValueOrigin::measured || value.origin == ValueOrigin::derived;
}

// The first failing check names the reason, so the order matters: a lap that visited the pits and
// is also officially invalid reports pit_visited. Unknown official validity blocks only the
// officially_valid population, while an invalid lap is refused for both.
ObjectiveReason lap_eligibility(const RetainedWindow& lap, ObjectivePopulation population) {
    if (!lap.header.continuity_known()) return ObjectiveReason::native_continuity_unknown;
    if (lap.header.coherence != 0) return ObjectiveReason::coherence_unverified;
    // A lap marked complete is still refused when it lists limitations.
    if (lap.completeness.state != Completeness::complete || !lap.completeness.limitations.empty()) {
        return ObjectiveReason::coverage_insufficient;
    }
    if (!lap.pit.observed) return ObjectiveReason::pit_coverage_unknown;
    if (lap.pit.visited) return ObjectiveReason::pit_visited;
    if (lap.official_validity == live::Validity::invalid) return ObjectiveReason::officially_invalid;
    if (population == ObjectivePopulation::officially_valid && lap.official_validity == live::Validity::unknown) {
        return ObjectiveReason::official_validity_unknown;
    }
    return ObjectiveReason::none;
}

std::string_view objective_evidence_state_text(ObjectiveEvidenceState state) {
    static constexpr std::string_view texts[] = {"collecting", "criterionMetObservation", "criterionNotMetObservation",
                                                 "unavailable", "incompatible"};
    // The enumerator value is the index, so the table must keep the order and length of
    // ObjectiveEvidenceState.
    return texts[static_cast<std::size_t>(state)];
}

bool objective_snapshot_current(const live::LiveStatusDto& status) { return live_status_usable(status); }

bool objective_in_scope(const LiveObjective& objective, std::uint64_t account_epoch,
                        const live::LiveStatusDto& status) {
    return objective.account_epoch == account_epoch && objective.context == status_epoch(status);
}

// The caller must pass an objective whose frozen window is set, as it is dereferenced at once.
// Unless a later step decides otherwise, the model keeps its defaults: collecting, with
// insufficient_observations as the reason.
ObjectiveModel judge_objective(const LiveObjective& objective, const live::LiveStatusDto& status,
                               std::span<const SharedRetainedWindow> retained_laps) {
    ObjectiveModel model;
    const RetainedWindow& frozen = *objective.frozen.window;
    const bool strict = objective_strict(objective.compatibility);
    // Checking the reference against itself yields the limitations it carries alone, so they are
    // reported even when no lap can be compared.
    if (auto self = window_context_check(frozen, frozen, strict)) model.limitations = self->limitations;
    if (frozen.header.epoch != status_epoch(status)) {
        model.state = ObjectiveEvidenceState::incompatible;
        model.reason = ObjectiveReason::scope_mismatch;
        return model;
    }
    // The bound applies to the list as given, before empty entries are dropped.
    if (retained_laps.size() > kMaxObjectiveLaps) {
        model.state = ObjectiveEvidenceState::unavailable;
        model.reason = ObjectiveReason::invalid_configuration;
        return model;
    }
    std::vector<SharedRetainedWindow> laps;
    for (const SharedRetainedWindow& lap : retained_laps) {
        if (lap) laps.push_back(lap);
    }
    std::ranges::sort(laps, objective_lap_before);
    std::vector<std::string> seen;
    for (const SharedRetainedWindow& lap : laps) {
        // Laps of another epoch and the reference itself leave no observation, unlike refused
        // laps, which are listed with a reason.
        if (lap->header.epoch != frozen.header.epoch || lap->provenance_digest == objective.frozen.digest) continue;
        std::optional<RetainedWindowView> view = snapshot_retained_window(lap);
        if (!view) continue;
        ObjectiveReason pre = ObjectiveReason::none;
        // A repeated digest outranks the time test. The comparison is strict: a lap that starts at
        // exactly the reference's last acquisition time counts as before it.
        if (std::ranges::find(seen, view->digest) != seen.end()) {
            pre = ObjectiveReason::duplicate_evidence;
        } else if (!(frozen.header.last_acquisition_us < lap->header.first_acquisition_us)) {
            pre = ObjectiveReason::before_frozen_reference;
        }
        seen.push_back(view->digest);

        ObjectiveObservation observation;
        observation.reference = view->reference;
        observation.digest = view->digest;
        observation.official_validity = lap->official_validity;
        // The delta is computed before the lap is judged, so a refused lap carries one in its
        // observation too.
        observation.delta = segment_delta(*lap, frozen, objective.start_fraction, objective.end_fraction, strict);
        const auto check = window_context_check(*lap, frozen, strict);
        if (!check) {
            observation.reason = ObjectiveReason::compatibility_unavailable;
        } else {
            add_compatibility_limitations(model.limitations, check->limitations);
            // A failed context check has already outranked the duplicate and time reasons; here
            // those outrank the lap's own eligibility.
            observation.reason = pre != ObjectiveReason::none ? pre : lap_eligibility(*lap, objective.population);
            if (observation.reason == ObjectiveReason::none) {
                if (value_available(observation.delta)) {
                    observation.eligible = true;
                    // The limit is inclusive: with a maximum of 0.3 s, a delta of 0.3 matches and
                    // 0.31 does not.
                    observation.matching = observation.delta.value <= objective.max_delta_seconds;
                } else {
                    observation.reason = ObjectiveReason::segment_unavailable;
                }
            }
        }
        // A recognised duplicate must not raise the count of laps with unknown validity twice. If
        // its context check failed, it is counted all the same.
        const bool counted_duplicate = check && pre == ObjectiveReason::duplicate_evidence;
        if (lap->official_validity == live::Validity::unknown && !counted_duplicate) ++model.official_unknown;
        model.observations.push_back(std::move(observation));
    }

    // These pointers into model.observations stay valid because the vector no longer grows.
    std::vector<const ObjectiveObservation*> eligible;
    for (const ObjectiveObservation& observation : model.observations) {
        if (observation.eligible) eligible.push_back(&observation);
    }
    model.eligible = eligible.size();
    // Only the newest eligible laps are compared. With 5 eligible and 3 required, indices 2 to 4
    // are counted; with 2 eligible, both are counted but the state stays collecting.
    const std::size_t window = std::min<std::size_t>(eligible.size(), objective.required_observations);
    for (std::size_t i = eligible.size() - window; i < eligible.size(); ++i) {
        if (eligible[i]->matching) ++model.matching;
    }
    if (model.eligible >= objective.required_observations) {
        model.reason = ObjectiveReason::none;
        model.state = model.matching == window ? ObjectiveEvidenceState::criterion_met_observation
                                             : ObjectiveEvidenceState::criterion_not_met_observation;
    }
    return model;
}

}  // namespace zv::kernel
