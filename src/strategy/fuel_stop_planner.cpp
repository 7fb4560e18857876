/*
 * Turns fuel figures into whole-lap ranges, finds the smallest stop count whose lap windows fit,
 * then walks the legs in order to work out litres and time for each stop. plan_fuel_legs drives
 * this: planner_range_laps gives the ranges, stop_windows is tried with rising stop counts, and
 * price_planned_stop costs each stop. Laps are placed in whole numbers first. The litre walk then
 * checks reserve and capacity again in floating point, because rounding up the added fuel can
 * overfill a tank that the lap counts allow.
 */
#include "strategy/fuel_stop_planner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zv::strategy {

namespace {

// Also serves as the leg cap when the policy sets no maximum leg.
constexpr std::uint32_t kPlannerLapCap = 100000;
// Bounds the stop count whatever the policy allows, which keeps the search short and lets the stop
// number fit its uint8_t field.
constexpr std::uint32_t kPlannerStopCap = 32;
// Float slack of the reserve and capacity comparisons.
constexpr double kPlannerSlack = 1e-9;

// Indexed by the numeric value of StrategyReason, so the order must follow the enum; a new code
// needs its text at the same position.
constexpr std::array<std::string_view, 36> kStrategyReasonTexts{
    "none",
    "invalidPolicy",
    "noSource",
    "scopeChanged",
    "sourceStale",
    "sessionStale",
    "sessionLimitUnknown",
    "paceUnavailable",
    "consumptionUnavailable",
    "partialEvidenceUnavailable",
    "currentFuelUnavailable",
    "tankUnavailable",
    "tankCapacityConflict",
    "tankInsufficient",
    "refuellingForbidden",
    "tooManyStops",
    "stopWindowsInfeasible",
    "roundingExceedsCapacity",
    "serviceAssumptionsMissing",
    "tyreChangeNotObserved",
    "energyApplicabilityUnverified",
    "sourceUnqualified",
    "observationalConsumption",
    "manualConsumption",
    "manualPace",
    "manualHorizon",
    "manualTank",
    "officialValidityUnknown",
    "drivingStateUnknown",
    "clockConflict",
    "pitDurationIsNotPitLoss",
    "wholeLapTimeCeiling",
    "overtimeExplicit",
    "extraLapExplicit",
    "reserveExplicit",
    "timeDoesNotSubtractPitLoss",
};

// Whole laps that `litres` cover above the reserve, within 0 ... 100000 and the leg cap.
std::uint32_t planner_range_laps(double litres, double reserve, double consumption, std::uint32_t leg_cap) {
    // Fuel below the reserve counts as 0 laps, not a negative number. With 27 l, a 3 l reserve and
    // 3 l per lap, 24 / 3 gives 8 laps.
    const double laps = std::floor(std::max(litres - reserve, 0.0) / consumption);
    // A NaN would pass through clamp and make the integer conversion undefined, so it becomes 0
    // first.
    const double clamped = std::isnan(laps) ? 0.0 : std::clamp(laps, 0.0, static_cast<double>(kPlannerLapCap));
    return std::min(static_cast<std::uint32_t>(clamped), leg_cap);
}

// Caps instead of wrapping, so a huge lap sum still reads as a late lap and not as an early one.
std::uint32_t planner_saturating_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Stationary time and total loss of one stop; unknown where an assumption it needs is missing.
void price_planned_stop(PlannedStop& stop, const ServicePolicy& service) {
    // Both estimates start as unknown, so the early return below leaves the reason in place.
    const auto missing = StrategyEstimate::unknown(StrategyReason::service_assumptions_missing);
    stop.stationary_seconds = missing;
    stop.total_loss_seconds = missing;
    const bool adds_fuel = stop.add_litres != 0.0;
    const bool known = service.fixed_stationary_seconds &&
                       (!service.change_tyres_each_stop || service.tyre_service_seconds) &&
                       (!adds_fuel || service.fuel_rate_litres_per_second);
    if (!known) return;
    const double fuel_s = adds_fuel ? stop.add_litres / *service.fuel_rate_litres_per_second : 0.0;
    const double tyre_s = service.change_tyres_each_stop ? *service.tyre_service_seconds : 0.0;
    double service_s = 0.0;
    if (service.overlap == ServiceOverlap::sequential) {
        service_s = fuel_s + tyre_s;
    } else {
        // std::max returns a NaN given as its first argument, hence the check. With 36 l at 2 l/s
        // and 10 s of tyre work, overlapping service takes 18 s where sequential service takes 28
        // s.
        service_s = std::isnan(fuel_s) ? tyre_s : std::max(fuel_s, tyre_s);
    }
    const double stationary = service_s + *service.fixed_stationary_seconds;
    stop.stationary_seconds = StrategyEstimate::estimated(stationary);
    // Without a pit lane loss the stationary time is still known and only the total stays unknown.
    if (service.pit_lane_loss_seconds) {
        stop.total_loss_seconds = StrategyEstimate::estimated(stationary + *service.pit_lane_loss_seconds);
    }
}

}  // namespace

std::string_view strategy_reason_text(StrategyReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    // A value outside the table reads as "none" instead of indexing past the end.
    return index < kStrategyReasonTexts.size() ? kStrategyReasonTexts[index] : kStrategyReasonTexts[0];
}

std::optional<std::vector<StopWindow>> stop_windows(std::uint32_t stops, std::uint32_t racing_laps,
                                                    std::uint32_t first_range, std::uint32_t tank_range,
                                                    const std::vector<StopWindowRule>& rules) {
    // Each stop needs its own lap; this also keeps r - e below from wrapping under zero.
    if (stops > racing_laps) return std::nullopt;
    std::vector<StopWindow> windows;
    // Returning here also keeps windows.size() - 1 in the backward pass from wrapping.
    if (stops == 0) return windows;
    windows.reserve(stops);
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t r = racing_laps;
    const std::uint64_t l = tank_range;
    for (std::uint32_t j = 1; j <= stops; ++j) {
        const std::uint64_t d = j - 1;
        const std::uint64_t e = stops - j + 1;  // this stop and the ones after it
        const std::uint64_t d_laps = d * l;
        // Leaves at least one racing lap after this stop and after each later one: for two stops
        // over 30 laps, 28 and 29.
        const std::uint64_t latest_by_end = r - e;
        // The fuel on board plus d full tanks limits how far the car gets: with ranges of 8 and 12
        // laps, stop 2 comes no later than lap 20.
        const std::uint64_t latest =
            d_laps > kU32Max ? latest_by_end
                             : std::min<std::uint64_t>(planner_saturating_u32(first_range + d_laps), latest_by_end);
        const std::uint64_t e_laps = e * l;
        // Stopping earlier would leave more laps than the remaining e tanks cover: over 30 laps
        // with 12-lap tanks, the first of two stops cannot come before 30 - 24 = 6. The floor d
        // leaves room for the earlier stops.
        const std::uint64_t earliest = e_laps > kU32Max ? d : std::max<std::uint64_t>(r > e_laps ? r - e_laps : 0, d);
        StopWindow w{static_cast<std::uint32_t>(earliest), static_cast<std::uint32_t>(latest)};
        for (const StopWindowRule& rule : rules) {
            if (rule.stop != j) continue;
            // Rules can only narrow a window, and several rules for one stop intersect.
            w.earliest = std::max(w.earliest, rule.earliest_lap_from_now);
            w.latest = std::min(w.latest, rule.latest_lap_from_now);
        }
        if (!windows.empty()) {
            const StopWindow& previous = windows.back();
            w.earliest =
                std::max<std::uint32_t>(w.earliest, planner_saturating_u32(std::uint64_t{previous.earliest} + 1));
            w.latest = std::min<std::uint32_t>(w.latest, planner_saturating_u32(std::uint64_t{previous.latest} + l));
        }
        if (w.latest < w.earliest) return std::nullopt;
        windows.push_back(w);
    }
    // The forward pass cannot see limits set on later stops, so this pass carries them back,
    // starting at the last stop but one. Ranges of 8 and 12 over 30 laps end as windows 6 to 8 and
    // 18 to 20.
    for (std::size_t k = windows.size() - 1; k-- > 0;) {
        const StopWindow& next = windows[k + 1];
        StopWindow& w = windows[k];
        w.earliest = std::max(w.earliest, next.earliest > tank_range ? next.earliest - tank_range : 0U);
        w.latest = std::min(w.latest, next.latest > 0 ? next.latest - 1 : 0U);
        if (w.earliest > w.latest) return std::nullopt;
    }
    return windows;
}

std::expected<StrategyPlan, StrategyReason> plan_fuel_legs(const FuelPlanInput& input, const StrategyPolicy& policy) {
    const double w = input.consumption;
    const double c = input.current_fuel;
    const double v = input.tank_capacity;
    const std::uint32_t r = input.racing_laps;
    const std::uint32_t leg_cap = policy.maximum_future_leg_laps.value_or(kPlannerLapCap);

    const double reserve = w * policy.reserve_laps;
    const std::uint32_t f0 = planner_range_laps(c, reserve, w, leg_cap);
    const std::uint32_t l = planner_range_laps(v, reserve, w, leg_cap);

    // Fuel stops in 64 bits: the laps left over the range need not fit 32.
    std::uint64_t g = 0;
    if (r > f0) {
        // A zero range could never cover the laps left, and it would be the divisor below.
        if (l == 0) return std::unexpected(StrategyReason::tank_insufficient);
        // Division rounded up: 30 laps with ranges 8 and 12 leave 22, and (22 + 11) / 12 gives 2
        // stops.
        g = (std::uint64_t{r} - f0 + l - 1) / l;
    }
    std::uint64_t lower = std::max<std::uint64_t>(g, policy.required_remaining_stops);
    for (const StopWindowRule& rule : policy.stop_windows) lower = std::max<std::uint64_t>(lower, rule.stop);
    if (lower > policy.maximum_stops || lower > kPlannerStopCap) return std::unexpected(StrategyReason::too_many_stops);
    if (g > 0 && !policy.refuel_allowed) return std::unexpected(StrategyReason::refuelling_forbidden);

    const std::uint32_t upper = std::min<std::uint32_t>({policy.maximum_stops, r, kPlannerStopCap});
    std::optional<std::vector<StopWindow>> windows;
    // A rule can rule out the smallest count, so higher ones are tried and the first that fits
    // wins. With fewer laps than required stops the loop does not run and the plan is infeasible.
    for (auto n = static_cast<std::uint32_t>(lower); n <= upper && !windows; ++n) {
        windows = stop_windows(n, r, f0, l, policy.stop_windows);
    }
    if (!windows) return std::unexpected(StrategyReason::stop_windows_infeasible);
    const std::size_t n = windows->size();

    // Planned laps, latest first: each stop as late as its window and the next stop allow.
    std::vector<std::int64_t> planned(n);
    for (std::size_t k = n; k-- > 0;) {
        const StopWindow& window = (*windows)[k];
        if (k + 1 == n) {
            planned[k] = window.latest;
            continue;
        }
        // Signed arithmetic lets the lap before lap 0 become -1, which the next check rejects.
        planned[k] = std::min<std::int64_t>(window.latest, planned[k + 1] - 1);
        if (planned[k] < window.earliest || planned[k + 1] - planned[k] > l) {
            return std::unexpected(StrategyReason::stop_windows_infeasible);
        }
    }

    StrategyPlan plan;
    plan.leg_laps.reserve(n + 1);
    std::int64_t previous_lap = 0;
    for (const std::int64_t lap : planned) {
        plan.leg_laps.push_back(static_cast<std::uint32_t>(lap - previous_lap));
        previous_lap = lap;
    }
    plan.leg_laps.push_back(static_cast<std::uint32_t>(r - previous_lap));

    double fuel = c;
    double added = 0.0;
    std::optional<double> pit_loss = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double before = fuel - plan.leg_laps[k] * w;
        const bool first_at_line = k == 0 && plan.leg_laps[0] == 0;
        // The negated comparison also refuses a NaN. A stop before the first racing lap is exempt,
        // so fuel already under the reserve can still be topped up there.
        if (!(before + kPlannerSlack >= reserve) && !first_at_line) {
            return std::unexpected(StrategyReason::tank_insufficient);
        }
        // Adds just enough for the next leg plus the reserve, not a full tank: 12 laps at 3 l with
        // a 3 l reserve and 3 l left need 36 l.
        double add = std::max(plan.leg_laps[k + 1] * w + reserve - before, 0.0);
        if (const auto* step = std::get_if<RoundingCeilingIncrement>(&policy.rounding)) {
            // In steps of 5 l, 36 l becomes 40 l; from 3 l that makes 43 l, which a 39 l tank
            // refuses below.
            add = std::ceil(add / step->litres) * step->litres;
        }
        if (add > 0.0 && !policy.refuel_allowed) return std::unexpected(StrategyReason::refuelling_forbidden);
        const double after = before + add;
        if (after > v + kPlannerSlack) return std::unexpected(StrategyReason::rounding_exceeds_capacity);
        fuel = after;
        added += add;

        PlannedStop stop{
            .stop = static_cast<std::uint8_t>(k + 1),
            .earliest_lap_from_now = (*windows)[k].earliest,
            .latest_lap_from_now = (*windows)[k].latest,
            .planned_lap_from_now = static_cast<std::uint32_t>(planned[k]),
            .fuel_before_litres = before,
            .add_litres = add,
            .fuel_after_litres = after,
            .stationary_seconds = {},
            .total_loss_seconds = {},
        };
        price_planned_stop(stop, policy.service);
        // One stop of unknown cost makes the total unknown for good; a plan without stops keeps a
        // known loss of 0.
        if (pit_loss && stop.total_loss_seconds.value) {
            *pit_loss += *stop.total_loss_seconds.value;
        } else {
            pit_loss.reset();
        }
        plan.stops.push_back(stop);
    }
    if (!(fuel - plan.leg_laps.back() * w + kPlannerSlack >= reserve)) {
        return std::unexpected(StrategyReason::tank_insufficient);
    }

    plan.racing_laps_from_now = r;
    plan.reserve_litres = reserve;
    plan.consumption_litres_per_lap = w;
    plan.current_fuel_litres = c;
    plan.tank_capacity_litres = v;
    // Both ranges keep fractions and ignore the leg cap, unlike the whole-lap ranges used to place
    // the stops.
    plan.raw_range_laps = c / w;
    plan.reserve_protected_range_laps = std::max(c / w - policy.reserve_laps, 0.0);
    plan.total_racing_fuel_litres = w * r;
    plan.total_planned_add_litres = added;
    // The fuel-driven minimum, which can be below the number of planned stops when the policy asks
    // for more.
    plan.minimum_fuel_stops = static_cast<std::uint32_t>(g);
    plan.total_pit_loss_seconds = pit_loss ? StrategyEstimate::estimated(*pit_loss)
                                           : StrategyEstimate::unknown(StrategyReason::service_assumptions_missing);
    plan.estimated_driving_seconds = input.pace_known ? StrategyEstimate::estimated(input.pace_seconds * r)
                                                      : StrategyEstimate::unknown(StrategyReason::pace_unavailable);
    return plan;
}

}  // namespace zv::strategy
