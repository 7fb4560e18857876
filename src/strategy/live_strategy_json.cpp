/*
 * Renders a computed strategy result as one JSON object, built from the outside in. The reply
 * builder fills the top level and hands the plan, the estimates and the reasons to smaller
 * builders; the plan builder in turn renders its stops, whose time figures go through the estimate
 * builder. The functions keep no state between calls and leave the result untouched, so they can
 * be called in any order.
 */
#include "strategy/live_strategy_json.hpp"

#include <cmath>

#include "kernel/fuel/fuel_pit_json.hpp"
#include "live/frame_json.hpp"

namespace zv::strategy {

namespace {

using core::Json;

// Fuel amounts go through the finite-number helper because JSON has no form for NaN or infinity;
// the stop number and laps are integers and need no such check. The two time figures are
// estimates, so either may carry a reason in place of a number.
Json planned_stop_json(const PlannedStop& stop) {
    return Json{{"stop", stop.stop},
                {"earliestLapFromNow", stop.earliest_lap_from_now},
                {"latestLapFromNow", stop.latest_lap_from_now},
                {"plannedLapFromNow", stop.planned_lap_from_now},
                {"fuelBeforeLitres", kernel::finite_number_json(stop.fuel_before_litres)},
                {"addLitres", kernel::finite_number_json(stop.add_litres)},
                {"fuelAfterLitres", kernel::finite_number_json(stop.fuel_after_litres)},
                {"stationarySeconds", strategy_estimate_json(stop.stationary_seconds)},
                {"totalLossSeconds", strategy_estimate_json(stop.total_loss_seconds)}};
}

}  // namespace

// Written as text rather than as the enum's number, so renumbering the enum leaves the JSON
// unchanged.
Json serialize_strategy_reason(StrategyReason reason) { return Json(strategy_reason_text(reason)); }

Json strategy_estimate_json(const StrategyEstimate& estimate) {
    // Presence of the value decides the shape, and a reason left beside a value is not written. A
    // value of 32.5 gives origin "estimated" with that value; an estimate without one gives origin
    // "unknown" with its reason and no value key.
    if (estimate.value) return Json{{"origin", "estimated"}, {"value", kernel::finite_number_json(*estimate.value)}};
    return Json{{"origin", "unknown"}, {"reason", serialize_strategy_reason(estimate.reason)}};
}

Json strategy_plan_json(const StrategyPlan& plan) {
    // Starting from an explicit array makes a plan without stops give [] rather than null. Stops
    // and legs keep the order of the plan's vectors.
    Json stops = Json::array();
    for (const PlannedStop& stop : plan.stops) stops.push_back(planned_stop_json(stop));
    Json legs = Json::array();
    for (const std::uint32_t laps : plan.leg_laps) legs.push_back(laps);
    // Both arrays are moved into the object, so neither may be used after this statement.
    return Json{{"racingLapsFromNow", plan.racing_laps_from_now},
                {"reserveLitres", kernel::finite_number_json(plan.reserve_litres)},
                {"consumptionLitresPerLap", kernel::finite_number_json(plan.consumption_litres_per_lap)},
                {"currentFuelLitres", kernel::finite_number_json(plan.current_fuel_litres)},
                {"tankCapacityLitres", kernel::finite_number_json(plan.tank_capacity_litres)},
                {"rawRangeLaps", kernel::finite_number_json(plan.raw_range_laps)},
                {"reserveProtectedRangeLaps", kernel::finite_number_json(plan.reserve_protected_range_laps)},
                {"totalRacingFuelLitres", kernel::finite_number_json(plan.total_racing_fuel_litres)},
                {"totalPlannedAddLitres", kernel::finite_number_json(plan.total_planned_add_litres)},
                {"minimumFuelStops", plan.minimum_fuel_stops},
                {"stops", std::move(stops)},
                {"legLaps", std::move(legs)},
                {"totalPitLossSeconds", strategy_estimate_json(plan.total_pit_loss_seconds)},
                {"estimatedDrivingSeconds", strategy_estimate_json(plan.estimated_driving_seconds)},
                {"windowBasis", kStrategyWindowBasis},
                {"relativeLapBasis", kStrategyRelativeLapBasis}};
}

Json live_strategy_reply_json(const LiveStrategyResult& r) {
    Json assumptions = Json::array();
    for (const StrategyReason reason : r.assumptions) assumptions.push_back(serialize_strategy_reason(reason));
    // Generic because it serves both an optional string and an optional string view.
    const auto optional_text = [](const auto& text) { return text ? Json(*text) : Json(nullptr); };
    // The set of keys is the same for every result: a missing policy, adapter or plan shows as
    // null instead of dropping its key, so a refusal has the same shape as a full answer.
    return Json{
        {"schemaVersion", r.schema_version},
        {"algorithm", r.algorithm},
        {"policyVersion", r.policy_version},
        {"policyRevision", r.policy_revision},
        {"policyDigest", optional_text(r.policy_digest)},
        {"appliedPolicy", r.applied_policy ? strategy_policy_json(*r.applied_policy) : Json(nullptr)},
        {"consumptionEvidenceDigest", optional_text(r.consumption_evidence_digest)},
        {"consumptionPopulation", optional_text(r.consumption_population)},
        {"sim", live::serialize_simulator_kind(r.sim)},
        {"generation", r.generation},
        {"contextRevision", r.context_revision},
        {"snapshotRevision", r.snapshot_revision},
        {"state", strategy_state_text(r.state)},
        {"reason", serialize_strategy_reason(r.reason)},
        {"assumptions", std::move(assumptions)},
        {"telemetryFreshness", live::live_freshness_json(r.telemetry_freshness)},
        {"sessionFreshness", live::live_freshness_json(r.session_freshness)},
        {"adapter", r.adapter ? live::serialize_adapter(*r.adapter) : Json(nullptr)},
        {"nativeContinuity", live::serialize_known(r.continuity_unknown)},
        {"coherence", live::serialize_guard_state(r.coherence)},
        {"plan", r.plan ? strategy_plan_json(*r.plan) : Json(nullptr)},
        {"recommendation", stop_recommendation_text(r.recommendation)},
        {"recommendationReason", serialize_strategy_reason(r.recommendation_reason)},
        {"virtualEnergyRatio", live::live_channel_json(r.virtual_energy_ratio, kernel::finite_number_json(r.virtual_energy_ratio.value))},
        {"energyPlan", strategy_estimate_json(r.energy_plan)},
        {"tyreAgeLaps", strategy_estimate_json(r.tyre_age_laps)},
        {"refuelEventKnown", r.refuel_event_known},
        {"tyreChangeEventKnown", r.tyre_change_event_known},
    };
}

}  // namespace zv::strategy
