/*
 * Writes fuel observations, pit observations and the strategy view as JSON, one overload of
 * write_json for each. An overload opens one object on the caller's writer, adds its members in
 * call order and closes it, so begin_object and end_object have to stay paired on every path.
 * Nothing is calculated here: figures, reasons and method texts are taken as they stand in the
 * payload. A figure that may be missing is written with an origin word, and a missing block such
 * as the plan or the session limits becomes an explicit null. The strategy overload reaches its
 * plan through the local helpers, which nest the next stop and its time estimates.
 */
#include "readout/frame/fuel_pit_payload.hpp"

#include "readout/frame/native_payload_json.hpp"

namespace zv::readout {

namespace {

// The origin word tells a reader which member follows: "estimated" comes with a value, "unknown"
// with a reason and no value at all. A missing estimate therefore can't be mistaken for a figure
// of zero.
void write_estimate(FrameJson& w, FrameKey key, const strategy::StrategyEstimate& estimate) {
    write_object(w, key, [&](FrameJson& o) {
        if (estimate.value) {
            o.member("origin", FrameWord("estimated"));
            o.member("value", *estimate.value);
        } else {
            o.member("origin", FrameWord("unknown"));
            o.member("reason", strategy::strategy_reason_text(estimate.reason));
        }
    });
}

// Lap figures here count from the current lap position, not from the start of the session, so they
// only make sense beside the basis texts that write_plan adds. The two time figures may be unknown
// while the laps and litres are plain numbers.
void write_next_stop(FrameJson& w, const strategy::PlannedStop& stop) {
    w.member("stop", stop.stop);
    w.member("earliestLapFromNow", stop.earliest_lap_from_now);
    w.member("latestLapFromNow", stop.latest_lap_from_now);
    w.member("plannedLapFromNow", stop.planned_lap_from_now);
    w.member("addLitres", stop.add_litres);
    write_estimate(w, "stationarySeconds", stop.stationary_seconds);
    write_estimate(w, "totalLossSeconds", stop.total_loss_seconds);
}

void write_plan(FrameJson& w, const strategy::StrategyPlan& plan) {
    w.member("racingLapsFromNow", plan.racing_laps_from_now);
    w.member("currentFuelLitres", plan.current_fuel_litres);
    w.member("tankCapacityLitres", plan.tank_capacity_litres);
    w.member("reserveLitres", plan.reserve_litres);
    w.member("consumptionLitresPerLap", plan.consumption_litres_per_lap);
    w.member("reserveProtectedRangeLaps", plan.reserve_protected_range_laps);
    w.member("totalPlannedAddLitres", plan.total_planned_add_litres);
    // The count covers the whole list although only the first stop is written out: with three
    // planned stops this is 3 and nextStop describes the first. The cast gives the writer a
    // fixed-width integer whatever the platform's size type is.
    w.member("remainingStops", static_cast<std::uint64_t>(plan.stops.size()));
    // Calling front() on an empty vector is undefined, so this test has to come before it. A plan
    // without stops is still a plan: the count is 0 and the nextStop key stays, holding null.
    if (plan.stops.empty()) {
        w.key("nextStop");
        w.null();
    } else {
        write_object(w, "nextStop", [&](FrameJson& s) { write_next_stop(s, plan.stops.front()); });
    }
    write_estimate(w, "totalPitLossSeconds", plan.total_pit_loss_seconds);
    w.member("relativeLapBasis", strategy::kStrategyRelativeLapBasis);
    w.member("windowBasis", strategy::kStrategyWindowBasis);
}

}  // namespace

void write_json(FrameJson& w, const FuelObservationPayload& fuel) {
    w.begin_object();
    w.member("kind", FrameWord("nativeFuelObservation"));
    w.member("freshness", fuel.freshness);
    w.member("sessionFreshness", fuel.session_freshness);
    w.member("currentLitres", channel_observation(fuel.current_litres));
    w.member("capacityLitres", channel_observation(fuel.capacity_litres));
    w.member("virtualEnergyRatio", channel_observation(fuel.virtual_energy_ratio));
    // Same shape as write_estimate but with its own words, "derived" and "unavailable", and with a
    // reason from the kernel's limitations instead of the strategy's. The two vocabularies are
    // separate, so the helper can't be reused here.
    write_object(w, "meanConsumptionLitresPerLap", [&](FrameJson& c) {
        if (fuel.mean_consumption.litres_per_lap) {
            c.member("origin", FrameWord("derived"));
            c.member("value", *fuel.mean_consumption.litres_per_lap);
        } else {
            c.member("origin", FrameWord("unavailable"));
            c.member("reason", kernel::competition_limitation_text(fuel.mean_consumption.reason));
        }
    });
    w.member("eligibleLapWindows", fuel.eligible_lap_windows);
    w.member("population", fuel.population);
    w.member("planning", fuel.planning);
    w.member("energyPlanning", fuel.energy_planning);
    // Both limits stand or fall together at this level: with the block present, each one still
    // says for itself whether it is known.
    if (fuel.session_limits) {
        write_object(w, "sessionLimits", [&](FrameJson& l) {
            write_remaining(l, "remainingS", fuel.session_limits->remaining_s, "unavailable");
            write_remaining(l, "lapsRemaining", fuel.session_limits->laps_remaining, "unavailable");
        });
    } else {
        w.key("sessionLimits");
        w.null();
    }
    w.end_object();
}

void write_json(FrameJson& w, const PitObservationPayload& pit) {
    w.begin_object();
    w.member("kind", FrameWord("nativePitObservation"));
    w.member("freshness", pit.freshness);
    w.member("sessionFreshness", pit.session_freshness);
    w.member("current", channel_flag_observation(pit.current));
    // A visit's duration is written as a lower and an upper bound, not as one figure, and the
    // coverage flag goes with each visit separately.
    write_object_array(w, "intervals", pit.intervals, [](FrameJson& v, const NativePitVisit& visit) {
        v.member("durationLowerS", visit.lower_s);
        v.member("durationUpperS", visit.upper_s);
        v.member("coverageVerified", visit.covered);
    });
    w.member("serviceActive", channel_flag_observation(pit.service_active));
    w.member("population", pit.population);
    // These two members carry texts, by default the same not-published constant, and no detected
    // event. A reader must not take their presence as a sign of a refuel or a tyre change.
    w.member("refuelEvent", pit.refuel_event);
    w.member("tyreChangeEvent", pit.tyre_change_event);
    w.end_object();
}

void write_json(FrameJson& w, const StrategyView& view) {
    const strategy::LiveStrategyResult& r = view.result;
    w.begin_object();
    w.member("kind", view.kind);
    w.member("retention", view.retention);
    w.member("policyRevision", r.policy_revision);
    // A result without a policy digest has no policy to name: null, never a
    // made-up text.
    w.member("policyDigest", r.policy_digest);
    w.member("consumptionEvidenceDigest", r.consumption_evidence_digest);
    // Builds an optional std::string so that both arms of the conditional share one type; without
    // a population the member gets an empty optional.
    w.member("consumptionPopulation", r.consumption_population
                                                 ? std::optional<std::string>(*r.consumption_population)
                                                 : std::nullopt);
    w.member("freshness", r.telemetry_freshness);
    w.member("sessionFreshness", r.session_freshness);
    w.member("requiresFreshSession", view.requires_fresh_session);
    w.member("state", strategy::strategy_state_text(r.state));
    w.member("reason", strategy::strategy_reason_text(r.reason));
    // The array is opened and closed whatever it holds, so a result without assumptions gives an
    // empty array and not a missing key.
    w.key("assumptions");
    w.begin_array();
    for (const auto reason : r.assumptions) w.string(strategy::strategy_reason_text(reason));
    w.end_array();
    // The flag is stored in the negative: true means "unknown", false means "known".
    w.member("nativeContinuity", std::string_view(r.continuity_unknown ? "unknown" : "known"));
    w.member("coherence", r.coherence);
    // No adapter: the source is not qualified, whatever it may become.
    w.member("qualification",
                    r.adapter ? r.adapter->qualification : live::AdapterQualification::unsupported);
    // The recommendation and its reason follow outside this block, so they are written with or
    // without a plan.
    if (r.plan) {
        write_object(w, "plan", [&](FrameJson& p) { write_plan(p, *r.plan); });
    } else {
        w.key("plan");
        w.null();
    }
    w.member("recommendation", strategy::stop_recommendation_text(r.recommendation));
    w.member("recommendationReason", strategy::strategy_reason_text(r.recommendation_reason));
    w.member("energyPlanning", view.energy_planning);
    w.member("tyreAge", view.tyre_age);
    w.end_object();
}

}  // namespace zv::readout
