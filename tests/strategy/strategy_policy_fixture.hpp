#pragma once

// A valid strategy policy for the suites of the policy, the planner and the
// policy commands; each test changes what it is about.

#include "strategy/strategy_policy.hpp"

namespace zv::strategy::testing {

inline StrategyPolicy valid_strategy_policy() {
    StrategyPolicy p;
    p.revision = 1;
    p.consumption = ConsumptionExplicitLitresPerLap{2.5};
    p.reserve_laps = 1.0;
    p.extra_racing_laps = 0;
    p.overtime_seconds = 0.0;
    p.horizon = HorizonExplicitRemainingLaps{50};
    p.tank = TankExplicitLitres{100.0};
    p.required_remaining_stops = 0;
    p.maximum_stops = 4;
    p.refuel_allowed = true;
    p.rounding = RoundingExactLitres{};
    p.service = ServicePolicy{
        .fuel_rate_litres_per_second = 2.0,
        .fixed_stationary_seconds = 5.0,
        .change_tyres_each_stop = false,
        .tyre_service_seconds = std::nullopt,
        .overlap = ServiceOverlap::sequential,
        .pit_lane_loss_seconds = 20.0,
    };
    return p;
}

}  // namespace zv::strategy::testing
