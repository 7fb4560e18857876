/*
 * Decides whether a computed strategy result may be shown against the present live status.
 * `build_strategy_readout` checks the request key and scope, the clock, the telemetry's freshness
 * and then the plan's numbers, and returns the reason of the first check that fails. A result that
 * passes becomes a record with its budgets, which `age_strategy_readout` charges at once with the
 * time since the result was set. That function withdraws the whole record when a budget is used
 * up.
 */
#include "readout/frame/strategy_readout.hpp"

#include <cmath>
#include <numeric>

#include "readout/frame/strategy_request_key.hpp"

namespace zv::readout {

namespace {

bool plan_number_ok(double value) { return std::isfinite(value) && value <= kMaxStrategyNumber; }

// An estimate without a value is accepted; the bound applies when there is one.
bool plan_number_ok(const strategy::StrategyEstimate& estimate) {
    return !estimate.value || plan_number_ok(*estimate.value);
}

bool stop_litres_ok(double value) { return std::isfinite(value) && value <= kMaxStopLitres; }

bool status_is_fresh(const live::LiveStatusDto& status) {
    return status.state.kind == live::LiveStateKind::active && status.freshness &&
           strategy::freshness_is_fresh(status.freshness->telemetry);
}

bool used_up(const FreshnessItem& item) { return !item.current(); }

StrategyReadout readout_unavailable(StrategyReadoutReason reason) { return StrategyReadout{std::nullopt, reason}; }

}  // namespace

bool strategy_stops_are_valid(const std::vector<strategy::PlannedStop>& stops, double capacity,
                              std::uint32_t total_laps) {
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const strategy::PlannedStop& stop = stops[i];
        // Stops are numbered from 1 without gaps, in list order.
        if (stop.stop != i + 1) return false;
        // The planned lap lies inside its window and the window inside the race: with 30 laps
        // left, a stop at 12, 14 and 31 (earliest, planned, latest) is refused.
        if (!(stop.earliest_lap_from_now <= stop.planned_lap_from_now &&
              stop.planned_lap_from_now <= stop.latest_lap_from_now && stop.latest_lap_from_now <= total_laps)) {
            return false;
        }
        if (!stop_litres_ok(stop.fuel_before_litres) || !stop_litres_ok(stop.add_litres) ||
            !stop_litres_ok(stop.fuel_after_litres)) {
            return false;
        }
        // Written as a negated comparison so that a NaN capacity is refused as well.
        if (!(stop.add_litres <= capacity + kStopCapacitySlack)) return false;
        if (!plan_number_ok(stop.stationary_seconds) || !plan_number_ok(stop.total_loss_seconds)) return false;
    }
    return true;
}

bool strategy_plan_is_valid(const strategy::LiveStrategyResult& result) {
    if (!result.plan || result.algorithm != strategy::kLiveStrategyAlgorithm) return false;
    const strategy::StrategyPlan& plan = *result.plan;
    if (plan.racing_laps_from_now > kMaxStrategyTotalLaps || plan.stops.size() > kMaxStrategyStops) return false;
    // Each stop separates two legs, so two stops over 30 laps need three legs, such as 10, 10 and
    // 10, that add up to the 30.
    if (plan.leg_laps.size() != plan.stops.size() + 1) return false;
    // The 64-bit start value keeps the sum from wrapping at 32 bits and matching the lap count by
    // accident.
    const std::uint64_t legs = std::accumulate(plan.leg_laps.begin(), plan.leg_laps.end(), std::uint64_t{0});
    if (legs != plan.racing_laps_from_now) return false;
    for (const double number : {plan.reserve_litres, plan.consumption_litres_per_lap, plan.current_fuel_litres,
                                plan.tank_capacity_litres, plan.raw_range_laps, plan.reserve_protected_range_laps,
                                plan.total_racing_fuel_litres, plan.total_planned_add_litres}) {
        if (!plan_number_ok(number)) return false;
    }
    if (!(plan.tank_capacity_litres > 0.0) || !(plan.consumption_litres_per_lap > 0.0)) return false;
    if (!plan_number_ok(plan.total_pit_loss_seconds) || !plan_number_ok(plan.estimated_driving_seconds)) return false;
    return strategy_stops_are_valid(plan.stops, plan.tank_capacity_litres, plan.racing_laps_from_now);
}

bool strategy_scope_matches(const StrategyResultHandle& handle, const live::LiveStatusDto& status) {
    if (!handle.result || !handle.scope || !status.session) return false;
    const strategy::LiveStrategyResult& result = *handle.result;
    const live::LiveSession& session = *status.session;
    // Source, generation and context have to be equal, but the status may be later than the
    // snapshot the plan was made from: snapshot 40 fits status 45, not status 39.
    if (result.sim != status.selected_source || result.generation != status.generation ||
        result.context_revision != status.context_revision || status.revision < result.snapshot_revision) {
        return false;
    }
    if (result.continuity_unknown != status.quality.continuity_unknown ||
        result.coherence != status.quality.coherence) {
        return false;
    }
    // A plan is only ever about one canonical car on one track.
    if (!session.identity.car.is_known() || !session.identity.track.is_known()) return false;
    return handle.scope->sim == session.sim && handle.scope->source_session_key == session.source_session_key &&
           handle.scope->identity == session.identity;
}

// Rebuilds the key from the present status and compares it with the one stored with the result. If
// no key can be built, the result does not match.
bool reference_key_matches(const StrategyResultHandle& handle, const live::LiveStatusDto& status) {
    if (handle.made_for_generation != handle.current_generation) return false;
    const std::optional<std::string> key = strategy_request_key(handle.owner, status, handle.policy_revision);
    return key && *key == handle.request_key;
}

StrategyReadout build_strategy_readout(const live::LiveStatusDto& status, const StrategyResultHandle& handle,
                                       std::uint64_t now_us) {
    // The scope check also establishes that `handle.result` is set, which the dereferences below
    // rely on.
    if (!reference_key_matches(handle, status) || !strategy_scope_matches(handle, status)) {
        return readout_unavailable(StrategyReadoutReason::scope_not_current);
    }
    // Both times are unsigned, so the subtraction further down would wrap to a huge age without
    // this test.
    if (now_us < handle.set_at_us) return readout_unavailable(StrategyReadoutReason::clock_before_plan);
    if (!status_is_fresh(status)) return readout_unavailable(StrategyReadoutReason::not_fresh);
    if (!strategy_plan_is_valid(*handle.result)) return readout_unavailable(StrategyReadoutReason::plan_invalid);

    StrategyReadoutRecord record;
    record.plan = *handle.result->plan;
    record.result = handle.result;
    record.algorithm = handle.result->algorithm;
    record.plan_budget = FreshnessItem{false, false, 0, handle.plan_budget_ms};
    if (handle.tyre_budget_ms) record.tyre_budget = FreshnessItem{false, false, 0, *handle.tyre_budget_ms};
    StrategyReadout readout{std::move(record), StrategyReadoutReason::none};
    // The budgets may already be spent at this point, so the readout returned can be an
    // unavailable one even though every check passed.
    age_strategy_readout(readout, elapsed_ms_rounded_up(now_us - handle.set_at_us));
    return readout;
}

void age_strategy_readout(StrategyReadout& readout, std::uint64_t elapsed_ms) {
    if (!readout.record) return;
    StrategyReadoutRecord& record = *readout.record;
    age_freshness_item(record.plan_budget, elapsed_ms);
    if (record.tyre_budget) age_freshness_item(*record.tyre_budget, elapsed_ms);
    // The plan's budget is tested first, so its reason is given when both are spent. Assigning
    // `readout` destroys what `record` refers to, so `record` must not be used after either
    // assignment.
    if (used_up(record.plan_budget)) {
        readout = readout_unavailable(StrategyReadoutReason::not_fresh);
    } else if (record.tyre_budget && used_up(*record.tyre_budget)) {
        readout = readout_unavailable(StrategyReadoutReason::tyre_budget_used);
    }
}

}  // namespace zv::readout
