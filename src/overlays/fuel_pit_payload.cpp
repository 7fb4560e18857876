/*
 * Turns fuel, pit and strategy records into JSON objects. The overloads taking a string append one
 * complete object, braces included, with a single PayloadWriter placing the commas between its
 * members; nested objects get a writer of their own. The overloads taking a FrameBuffer run the
 * string ones into a temporary text and pass it on as one piece under the byte cap. A missing
 * optional value is still represented, as null or by an origin with a reason, so the top-level
 * members of a payload stay the same.
 */
#include "overlays/fuel_pit_payload.hpp"

#include "overlays/native_payload_json.hpp"

namespace zv::overlays {

namespace {

// Writes a value or a reason, never both: an estimate of 12.5 gives the origin "estimated" and the
// value, an empty one gives "unknown" and puts `reason` where `value` would be. `estimate.reason`
// is read in the second case alone, so it may hold anything while a value is present.
void write_estimate(PayloadWriter& w, std::string_view key, const strategy::StrategyEstimate& estimate) {
    w.object(key, [&](PayloadWriter& o) {
        if (estimate.value) {
            o.text("origin", "estimated");
            o.f64("value", *estimate.value);
        } else {
            o.text("origin", "unknown");
            o.text("reason", strategy::strategy_reason_text(estimate.reason));
        }
    });
}

// Adds its members straight to the caller's object, so the caller opens and closes the braces.
void write_next_stop(PayloadWriter& w, const strategy::PlannedStop& stop) {
    w.integer("stop", stop.stop);
    w.integer("earliestLapFromNow", stop.earliest_lap_from_now);
    w.integer("latestLapFromNow", stop.latest_lap_from_now);
    w.integer("plannedLapFromNow", stop.planned_lap_from_now);
    w.f64("addLitres", stop.add_litres);
    write_estimate(w, "stationarySeconds", stop.stationary_seconds);
    write_estimate(w, "totalLossSeconds", stop.total_loss_seconds);
}

// The stop count covers the whole list while details are given for its first entry alone: a plan
// with three stops writes 3 and one `nextStop` object.
void write_plan(PayloadWriter& w, const strategy::StrategyPlan& plan) {
    w.integer("racingLapsFromNow", plan.racing_laps_from_now);
    w.f64("currentFuelLitres", plan.current_fuel_litres);
    w.f64("tankCapacityLitres", plan.tank_capacity_litres);
    w.f64("reserveLitres", plan.reserve_litres);
    w.f64("consumptionLitresPerLap", plan.consumption_litres_per_lap);
    w.f64("reserveProtectedRangeLaps", plan.reserve_protected_range_laps);
    w.f64("totalPlannedAddLitres", plan.total_planned_add_litres);
    w.integer("remainingStops", static_cast<std::uint64_t>(plan.stops.size()));
    // front() on an empty list is undefined behaviour, so this test has to come first; a plan
    // without stops reads as a count of 0 and null.
    if (plan.stops.empty()) {
        w.null("nextStop");
    } else {
        w.object("nextStop", [&](PayloadWriter& s) { write_next_stop(s, plan.stops.front()); });
    }
    write_estimate(w, "totalPitLossSeconds", plan.total_pit_loss_seconds);
    w.text("relativeLapBasis", strategy::kStrategyRelativeLapBasis);
    w.text("windowBasis", strategy::kStrategyWindowBasis);
}

}  // namespace

void write_fuel_observation(const FuelObservationPayload& fuel, std::string& out) {
    out += '{';
    // One writer has to serve the whole object: it remembers whether a member was already written,
    // and a second one would start again without a comma.
    PayloadWriter w(out);
    w.text("kind", "nativeFuelObservation");
    w.freshness("freshness", fuel.freshness);
    w.freshness("sessionFreshness", fuel.session_freshness);
    w.channel("currentLitres", fuel.current_litres);
    w.channel("capacityLitres", fuel.capacity_litres);
    w.channel("virtualEnergyRatio", fuel.virtual_energy_ratio);
    // Has the two-way shape of a strategy estimate, but with other origin words and a reason taken
    // from the competition limitations, so `write_estimate` cannot stand in for it.
    w.object("meanConsumptionLitresPerLap", [&](PayloadWriter& c) {
        if (fuel.mean_consumption.litres_per_lap) {
            c.text("origin", "derived");
            c.f64("value", *fuel.mean_consumption.litres_per_lap);
        } else {
            c.text("origin", "unavailable");
            c.text("reason", kernel::competition_limitation_text(fuel.mean_consumption.reason));
        }
    });
    w.integer("eligibleLapWindows", fuel.eligible_lap_windows);
    w.text("population", fuel.population);
    w.text("planning", fuel.planning);
    w.text("energyPlanning", fuel.energy_planning);
    // Absence has two levels here: no limits at all give null, while limits with an unknown
    // measure give an object whose `availability` is "unavailable". An unlimited measure carries
    // no `value` either, so a reader must look at `availability` first.
    if (fuel.session_limits) {
        w.object("sessionLimits", [&](PayloadWriter& l) {
            l.remaining("remainingS", fuel.session_limits->remaining_s, "unavailable");
            l.remaining("lapsRemaining", fuel.session_limits->laps_remaining, "unavailable");
        });
    } else {
        w.null("sessionLimits");
    }
    out += '}';
}

void write_pit_observation(const PitObservationPayload& pit, std::string& out) {
    out += '{';
    PayloadWriter w(out);
    w.text("kind", "nativePitObservation");
    w.freshness("freshness", pit.freshness);
    w.freshness("sessionFreshness", pit.session_freshness);
    w.channel_flag("current", pit.current);
    // A visit's duration goes out as a lower and an upper bound, not as one number. Without visits
    // the array is empty, not null.
    w.array("intervals", pit.intervals, [](PayloadWriter& v, const NativePitVisit& visit) {
        v.f64("durationLowerS", visit.lower_s);
        v.f64("durationUpperS", visit.upper_s);
        v.boolean("coverageVerified", visit.covered);
    });
    w.channel_flag("serviceActive", pit.service_active);
    w.text("population", pit.population);
    w.text("refuelEvent", pit.refuel_event);
    w.text("tyreChangeEvent", pit.tyre_change_event);
    out += '}';
}

void write_strategy_view(const StrategyView& view, std::string& out) {
    const strategy::LiveStrategyResult& r = view.result;
    out += '{';
    PayloadWriter w(out);
    w.text("kind", view.kind);
    w.text("retention", view.retention);
    w.integer("policyRevision", r.policy_revision);
    // A result without a policy digest has no policy to name: null, never a
    // made-up text.
    w.optional_text("policyDigest", r.policy_digest);
    w.optional_text("consumptionEvidenceDigest", r.consumption_evidence_digest);
    // `optional_text` takes an optional string, so a present population is converted into one
    // here; an absent one stays absent and is written as null.
    w.optional_text("consumptionPopulation", r.consumption_population
                                                 ? std::optional<std::string>(*r.consumption_population)
                                                 : std::nullopt);
    w.freshness("freshness", r.telemetry_freshness);
    w.freshness("sessionFreshness", r.session_freshness);
    w.boolean("requiresFreshSession", view.requires_fresh_session);
    w.text("state", strategy::strategy_state_text(r.state));
    w.text("reason", strategy::strategy_reason_text(r.reason));
    // Written by hand because `PayloadWriter::array` puts braces around its items and these are
    // plain strings. The key still goes through `w`, so the comma before the next member comes out
    // right. Two assumptions give ["a","b"], none give [].
    w.key("assumptions");
    out += '[';
    for (std::size_t i = 0; i < r.assumptions.size(); ++i) {
        if (i > 0) out += ',';
        core::append_json_string(out, strategy::strategy_reason_text(r.assumptions[i]));
    }
    out += ']';
    w.text("nativeContinuity", r.continuity_unknown ? "unknown" : "known");
    w.coherence("coherence", r.coherence);
    // No adapter: the source is not qualified, whatever it may become.
    w.qualification("qualification",
                    r.adapter ? r.adapter->qualification : live::AdapterQualification::unsupported);
    if (r.plan) {
        w.object("plan", [&](PayloadWriter& p) { write_plan(p, *r.plan); });
    } else {
        w.null("plan");
    }
    w.text("recommendation", strategy::stop_recommendation_text(r.recommendation));
    w.text("recommendationReason", strategy::strategy_reason_text(r.recommendation_reason));
    w.text("energyPlanning", view.energy_planning);
    w.text("tyreAge", view.tyre_age);
    out += '}';
}

// The function pointer type in `write_payload_capped` picks the string overload out of the two
// functions of this name. The text is complete before the cap is checked, so a refusal leaves none
// of it in the frame.
std::expected<void, FrameWriteError> write_fuel_observation(const FuelObservationPayload& fuel, FrameBuffer& frame) {
    return write_payload_capped<FuelObservationPayload>(fuel, frame, write_fuel_observation);
}

// The cap is tested once for the whole payload: 500 bytes arriving at a count of 900 under a cap
// of 1000 raise the count to 1400 and are refused together.
std::expected<void, FrameWriteError> write_pit_observation(const PitObservationPayload& pit, FrameBuffer& frame) {
    return write_payload_capped<PitObservationPayload>(pit, frame, write_pit_observation);
}

// After a refusal the frame's count stays past the cap, so later payloads fail too until
// `restart_count` is called.
std::expected<void, FrameWriteError> write_strategy_view(const StrategyView& view, FrameBuffer& frame) {
    return write_payload_capped<StrategyView>(view, frame, write_strategy_view);
}

}  // namespace zv::overlays
