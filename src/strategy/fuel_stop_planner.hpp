#pragma once

// The arithmetic core of the live strategy: from litres per lap, fuel on
// board, tank capacity and racing laps left, under a validated
// `StrategyPolicy`, the fewest stops that reach the finish while keeping the
// reserve at every point, each stop's lap window, the lap it is planned at
// (as late as its window allows), the fuel it adds and what it costs. A pure
// function: a plan, or the reason no plan exists.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "strategy/strategy_policy.hpp"

namespace zv::strategy {

// One list of codes for the strategy's failure reasons and assumptions.
enum class StrategyReason : std::uint8_t {
    none,
    invalid_policy,
    no_source,
    scope_changed,
    source_stale,
    session_stale,
    session_limit_unknown,
    pace_unavailable,
    consumption_unavailable,
    partial_evidence_unavailable,
    current_fuel_unavailable,
    tank_unavailable,
    tank_capacity_conflict,
    tank_insufficient,
    refuelling_forbidden,
    too_many_stops,
    stop_windows_infeasible,
    rounding_exceeds_capacity,
    service_assumptions_missing,
    tyre_change_not_observed,
    energy_applicability_unverified,
    source_unqualified,
    observational_consumption,
    manual_consumption,
    manual_pace,
    manual_horizon,
    manual_tank,
    official_validity_unknown,
    driving_state_unknown,
    clock_conflict,
    pit_duration_is_not_pit_loss,
    whole_lap_time_ceiling,
    overtime_explicit,
    extra_lap_explicit,
    reserve_explicit,
    time_does_not_subtract_pit_loss,
};

// The wire text ("tankInsufficient", ...).
std::string_view strategy_reason_text(StrategyReason reason);

// An estimated value, or unknown with why.
struct StrategyEstimate {
    std::optional<double> value;
    StrategyReason reason = StrategyReason::none;

    static StrategyEstimate estimated(double v) { return StrategyEstimate{v, StrategyReason::none}; }
    static StrategyEstimate unknown(StrategyReason why) { return StrategyEstimate{std::nullopt, why}; }
    bool operator==(const StrategyEstimate&) const = default;
};

// What the planner is given. `consumption` is at least 1e-6 l/lap and
// `current_fuel` at most `tank_capacity`.
struct FuelPlanInput {
    bool pace_known = false;
    double pace_seconds = 0.0;
    double consumption = 0.0;
    double current_fuel = 0.0;
    double tank_capacity = 0.0;
    std::uint32_t racing_laps = 0;
};

// Laps from now; a stop at lap k is taken after k more racing laps (0: at the
// end of the current lap).
struct StopWindow {
    std::uint32_t earliest = 0;
    std::uint32_t latest = 0;
    bool operator==(const StopWindow&) const = default;
};

struct PlannedStop {
    std::uint8_t stop = 0;
    std::uint32_t earliest_lap_from_now = 0;
    std::uint32_t latest_lap_from_now = 0;
    std::uint32_t planned_lap_from_now = 0;
    double fuel_before_litres = 0.0;
    double add_litres = 0.0;
    double fuel_after_litres = 0.0;
    StrategyEstimate stationary_seconds;
    StrategyEstimate total_loss_seconds;
    bool operator==(const PlannedStop&) const = default;
};

inline constexpr std::string_view kStrategyWindowBasis =
    "exactFuelFeasibleOrderedStopsRoundedSelectedAmountsValidatedSeparately";
inline constexpr std::string_view kStrategyRelativeLapBasis = "wholeRacingLapsFromThisObservationNotNativeLapOrdinal";

struct StrategyPlan {
    std::uint32_t racing_laps_from_now = 0;
    double reserve_litres = 0.0;
    double consumption_litres_per_lap = 0.0;
    double current_fuel_litres = 0.0;
    double tank_capacity_litres = 0.0;
    double raw_range_laps = 0.0;
    double reserve_protected_range_laps = 0.0;
    double total_racing_fuel_litres = 0.0;
    double total_planned_add_litres = 0.0;
    std::uint32_t minimum_fuel_stops = 0;
    std::vector<PlannedStop> stops;
    std::vector<std::uint32_t> leg_laps;  // stops + 1 entries
    StrategyEstimate total_pit_loss_seconds;
    StrategyEstimate estimated_driving_seconds;
    bool operator==(const StrategyPlan&) const = default;
};

// The plan, or one of "tankInsufficient", "tooManyStops",
// "refuellingForbidden", "stopWindowsInfeasible", "roundingExceedsCapacity".
// The policy must have passed `is_valid_strategy_policy`.
std::expected<StrategyPlan, StrategyReason> plan_fuel_legs(const FuelPlanInput& input, const StrategyPolicy& policy);

// The windows of `stops` stops over `racing_laps` laps, where the fuel on
// board covers `first_range` laps and a full tank `tank_range` laps (both
// with the reserve kept), narrowed by the policy's rules; none when they
// cannot all hold.
std::optional<std::vector<StopWindow>> stop_windows(std::uint32_t stops, std::uint32_t racing_laps,
                                                    std::uint32_t first_range, std::uint32_t tank_range,
                                                    const std::vector<StopWindowRule>& rules);

}  // namespace zv::strategy
