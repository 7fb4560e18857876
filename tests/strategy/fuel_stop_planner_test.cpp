/*
 * Checks the fuel leg planner against races worked out by hand: fuel on board, tank size, litres
 * per lap and laps left go in, and stops, legs, litres and pit time come out, or a single reason
 * for refusal. Tests take a fresh policy from the fixture, change a field or two and compare the
 * plan. The fixture's policy holds back 2.5 l at this burn, so 30 l at 2.5 l per lap last 11 laps
 * and a full 100 l tank lasts 39. The final test calls the window calculation on its own, with lap
 * ranges in place of fuel.
 */
#include "strategy/fuel_stop_planner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "strategy_policy_fixture.hpp"

namespace zv::strategy {
namespace {

using testing::valid_strategy_policy;

// Pace starts out unknown, so the driving time stays unknown unless a test sets the pace itself.
// Stops and litres don't depend on it.
FuelPlanInput fuel_plan_input(double fuel, double tank, double per_lap, std::uint32_t laps) {
    return FuelPlanInput{.pace_known = false,
                         .pace_seconds = 0.0,
                         .consumption = per_lap,
                         .current_fuel = fuel,
                         .tank_capacity = tank,
                         .racing_laps = laps};
}

const auto kPlanServiceMissing = StrategyEstimate::unknown(StrategyReason::service_assumptions_missing);

TEST(FuelStopPlanner, FuelForExactlyTheRaceAndReserveNeedsNoStop) {
    // 10 laps at 2.5 l take 25 l, and the reserve brings the need to exactly 27.5 l, so equality
    // has to count as enough.
    auto plan = plan_fuel_legs(fuel_plan_input(27.5, 100.0, 2.5, 10), valid_strategy_policy());
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    EXPECT_TRUE(plan->stops.empty());
    EXPECT_EQ(plan->minimum_fuel_stops, 0U);
    EXPECT_EQ(plan->leg_laps, std::vector<std::uint32_t>{10});
    // No stops give a known loss of zero, not an unknown one.
    EXPECT_EQ(plan->total_pit_loss_seconds, StrategyEstimate::estimated(0.0));
    EXPECT_EQ(plan->estimated_driving_seconds, StrategyEstimate::unknown(StrategyReason::pace_unavailable));
    EXPECT_DOUBLE_EQ(plan->total_racing_fuel_litres, 25.0);
}

TEST(FuelStopPlanner, OneStopAsLateAsTheFuelOnBoardAllows) {
    FuelPlanInput input = fuel_plan_input(30.0, 100.0, 2.5, 50);
    input.pace_known = true;
    input.pace_seconds = 90.0;
    auto plan = plan_fuel_legs(input, valid_strategy_policy());
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    EXPECT_DOUBLE_EQ(plan->reserve_litres, 2.5);
    EXPECT_EQ(plan->minimum_fuel_stops, 1U);
    ASSERT_EQ(plan->stops.size(), 1U);
    const PlannedStop& stop = plan->stops[0];
    EXPECT_EQ(stop.stop, 1);
    // 11 laps on board and 39 from a full tank add up to exactly 50, so the window shrinks to the
    // single lap 11.
    EXPECT_EQ(stop.earliest_lap_from_now, 11U);
    EXPECT_EQ(stop.latest_lap_from_now, 11U);
    EXPECT_EQ(stop.planned_lap_from_now, 11U);
    EXPECT_DOUBLE_EQ(stop.fuel_before_litres, 2.5);
    // The second leg needs 39 x 2.5 = 97.5 l plus the 2.5 l reserve, and 2.5 l are still in the
    // tank at the stop.
    EXPECT_DOUBLE_EQ(stop.add_litres, 97.5);
    EXPECT_DOUBLE_EQ(stop.fuel_after_litres, 100.0);
    // 97.5 l at 2 l/s, then 5 s fixed; 20 s through the lane.
    EXPECT_EQ(stop.stationary_seconds, StrategyEstimate::estimated(53.75));
    EXPECT_EQ(stop.total_loss_seconds, StrategyEstimate::estimated(73.75));
    EXPECT_EQ(plan->total_pit_loss_seconds, StrategyEstimate::estimated(73.75));
    EXPECT_EQ(plan->leg_laps, (std::vector<std::uint32_t>{11, 39}));
    EXPECT_DOUBLE_EQ(plan->total_planned_add_litres, 97.5);
    EXPECT_DOUBLE_EQ(plan->raw_range_laps, 12.0);
    EXPECT_DOUBLE_EQ(plan->reserve_protected_range_laps, 11.0);
    // 50 laps at 90 s; the pit loss is kept out of this figure.
    EXPECT_EQ(plan->estimated_driving_seconds, StrategyEstimate::estimated(4500.0));
}

TEST(FuelStopPlanner, RoundedAddThatOverfillsTheTank) {
    StrategyPolicy policy = valid_strategy_policy();
    // The add of 97.5 l rounds up to 100 l, which on top of the 2.5 l left makes 102.5 l. The
    // planner refuses rather than trimming the add to fit.
    policy.rounding = RoundingCeilingIncrement{5.0};
    auto plan = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), StrategyReason::rounding_exceeds_capacity);
}

TEST(FuelStopPlanner, RequiredStopsWithoutRefuellingAddNothing) {
    StrategyPolicy policy = valid_strategy_policy();
    // 20 laps and the reserve take 52.5 l of the 100 l on board, so fuel asks for no stop and both
    // stops come from this rule.
    policy.required_remaining_stops = 2;
    policy.refuel_allowed = false;
    auto plan = plan_fuel_legs(fuel_plan_input(100.0, 100.0, 2.5, 20), policy);
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    EXPECT_EQ(plan->minimum_fuel_stops, 0U);
    ASSERT_EQ(plan->stops.size(), 2U);
    // Stops go as late as they can, but a leg needs at least one lap, so the last falls on lap 19
    // of 20 and the other on 18.
    EXPECT_EQ(plan->stops[0].planned_lap_from_now, 18U);
    EXPECT_EQ(plan->stops[1].planned_lap_from_now, 19U);
    EXPECT_EQ(plan->stops[0].add_litres, 0.0);
    EXPECT_EQ(plan->stops[1].add_litres, 0.0);
    EXPECT_EQ(plan->leg_laps, (std::vector<std::uint32_t>{18, 1, 1}));

    // The leg cap makes fuel stops necessary, which the policy forbids.
    policy.maximum_future_leg_laps = 10;
    // 100 l would last 39 laps, but legs of at most 10 split the 25 laps into 10, 10 and 5, and
    // those two stops count as fuel stops.
    auto forbidden = plan_fuel_legs(fuel_plan_input(100.0, 100.0, 2.5, 25), policy);
    ASSERT_FALSE(forbidden.has_value());
    EXPECT_EQ(forbidden.error(), StrategyReason::refuelling_forbidden);
}

TEST(FuelStopPlanner, StopAtTheEndOfThisLapMayBeBelowTheReserve) {
    // With 1 l against a reserve of 2.5 l no further lap can be planned, so the stop falls on lap
    // 0. It fills to 10 x 2.5 + 2.5 = 27.5 l.
    auto plan = plan_fuel_legs(fuel_plan_input(1.0, 100.0, 2.5, 10), valid_strategy_policy());
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    ASSERT_EQ(plan->stops.size(), 1U);
    EXPECT_EQ(plan->stops[0].planned_lap_from_now, 0U);
    EXPECT_DOUBLE_EQ(plan->stops[0].fuel_before_litres, 1.0);
    EXPECT_DOUBLE_EQ(plan->stops[0].fuel_after_litres, 27.5);
}

TEST(FuelStopPlanner, MissingServiceAssumptionsLeaveTheFuelPlan) {
    StrategyPolicy policy = valid_strategy_policy();
    // Without the fixed time the stationary time, the stop's loss and the total loss all become
    // unknown, while the litres are still planned.
    policy.service.fixed_stationary_seconds.reset();
    auto plan = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->stops[0].stationary_seconds, kPlanServiceMissing);
    EXPECT_EQ(plan->stops[0].total_loss_seconds, kPlanServiceMissing);
    EXPECT_EQ(plan->total_pit_loss_seconds, kPlanServiceMissing);
    EXPECT_DOUBLE_EQ(plan->stops[0].add_litres, 97.5);

    // Tyres changed without their time, and fuel added without a rate.
    policy = valid_strategy_policy();
    policy.service.change_tyres_each_stop = true;
    EXPECT_EQ(plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy)->stops[0].stationary_seconds,
              kPlanServiceMissing);
    policy = valid_strategy_policy();
    policy.service.fuel_rate_litres_per_second.reset();
    EXPECT_EQ(plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy)->stops[0].stationary_seconds,
              kPlanServiceMissing);
    // Without the lane loss the stationary time stays known.
    policy = valid_strategy_policy();
    policy.service.pit_lane_loss_seconds.reset();
    auto no_lane = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    EXPECT_EQ(no_lane->stops[0].stationary_seconds, StrategyEstimate::estimated(53.75));
    EXPECT_EQ(no_lane->stops[0].total_loss_seconds, kPlanServiceMissing);
}

TEST(FuelStopPlanner, FuelAndTyresOverlapOrAdd) {
    StrategyPolicy policy = valid_strategy_policy();
    policy.service.change_tyres_each_stop = true;
    policy.service.tyre_service_seconds = 60.0;
    auto sequential = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    // Fuelling takes 97.5 / 2 = 48.75 s. In sequence the jobs add up to 113.75 s; in parallel the
    // longer one, 60 s for tyres, sets the time and gives 65 s.
    EXPECT_EQ(sequential->stops[0].stationary_seconds, StrategyEstimate::estimated(48.75 + 60.0 + 5.0));
    policy.service.overlap = ServiceOverlap::fuel_and_tyres_simultaneous;
    auto overlapped = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    EXPECT_EQ(overlapped->stops[0].stationary_seconds, StrategyEstimate::estimated(60.0 + 5.0));
}

TEST(FuelStopPlanner, Refusals) {
    struct Case {
        const char* name;
        FuelPlanInput input;
        std::function<void(StrategyPolicy&)> change;
        StrategyReason reason;
    };
    // In the first case the reserve fills the whole 2.5 l tank. In the 32-bit case 4,294,967,284
    // laps remain after the first 11; rounding up by adding 38 before dividing by 39 would wrap to
    // 26 and yield no stops.
    const std::vector<Case> cases = {
        {"full tank covers no lap beyond the reserve", fuel_plan_input(2.5, 2.5, 2.5, 5), [](StrategyPolicy&) {},
         StrategyReason::tank_insufficient},
        {"no stop allowed", fuel_plan_input(30.0, 100.0, 2.5, 50), [](StrategyPolicy& p) { p.maximum_stops = 0; },
         StrategyReason::too_many_stops},
        {"more fuel stops than 32 bits of laps would wrap", fuel_plan_input(30.0, 100.0, 2.5, 4'294'967'295U),
         [](StrategyPolicy&) {}, StrategyReason::too_many_stops},
        {"refuelling forbidden", fuel_plan_input(30.0, 100.0, 2.5, 50),
         [](StrategyPolicy& p) { p.refuel_allowed = false; }, StrategyReason::refuelling_forbidden},
        {"rule outside the only window", fuel_plan_input(30.0, 100.0, 2.5, 50),
         [](StrategyPolicy& p) {
             // Fuel on board ends at lap 11, nine laps before this rule lets the first stop
             // happen.
             p.maximum_stops = 1;
             p.stop_windows = {StopWindowRule{1, 20, 30}};
         },
         StrategyReason::stop_windows_infeasible},
        {"more stops than laps", fuel_plan_input(30.0, 100.0, 2.5, 1),
         [](StrategyPolicy& p) { p.required_remaining_stops = 2; }, StrategyReason::stop_windows_infeasible},
    };
    for (const Case& c : cases) {
        StrategyPolicy policy = valid_strategy_policy();
        c.change(policy);
        auto plan = plan_fuel_legs(c.input, policy);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.reason) << c.name << ": " << strategy_reason_text(plan.error());
    }
}

TEST(FuelStopPlanner, RuleForALaterStopRaisesTheStopCount) {
    StrategyPolicy policy = valid_strategy_policy();
    // Fuel asks for one stop, but the rule names stop 2, so a second is added. 39 laps after lap
    // 11 would be the finish, so that stop is held at lap 49.
    policy.stop_windows = {StopWindowRule{2, 0, 100000}};
    auto plan = plan_fuel_legs(fuel_plan_input(30.0, 100.0, 2.5, 50), policy);
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    EXPECT_EQ(plan->minimum_fuel_stops, 1U);
    ASSERT_EQ(plan->stops.size(), 2U);
    EXPECT_EQ(plan->leg_laps, (std::vector<std::uint32_t>{11, 38, 1}));
}

TEST(FuelStopPlanner, LegCapLimitsBothRanges) {
    StrategyPolicy policy = valid_strategy_policy();
    policy.maximum_future_leg_laps = 10;
    // 77.5 l last 30 laps, enough for all 25 without a stop; the cap cuts both that range and the
    // 39 laps of a full tank to 10.
    auto plan = plan_fuel_legs(fuel_plan_input(77.5, 100.0, 2.5, 25), policy);
    ASSERT_TRUE(plan.has_value()) << strategy_reason_text(plan.error());
    EXPECT_EQ(plan->minimum_fuel_stops, 2U);
    EXPECT_EQ(plan->leg_laps, (std::vector<std::uint32_t>{10, 10, 5}));
}

// The arguments are stop count, laps left, laps on board, laps per tank and rules. For two stops
// over 50 laps, stop 2 can't come before 50 - 39 = 11 and must leave a last lap, hence 11 to 49.
TEST(FuelStopPlanner, StopWindowsEdges) {
    // Three stops need three different laps, and a two-lap race offers just 0 and 1. Zero stops,
    // by contrast, succeed with an empty list.
    EXPECT_FALSE(stop_windows(3, 2, 10, 10, {}).has_value());
    EXPECT_EQ(stop_windows(0, 2, 10, 10, {}), std::vector<StopWindow>{});
    // Two stops over 50 laps, 11 laps on board, 39 per tank.
    EXPECT_EQ(stop_windows(2, 50, 11, 39, {}), (std::vector<StopWindow>{{0, 11}, {11, 49}}));
    // A rule narrows its stop and, backwards, the one before it.
    EXPECT_EQ(stop_windows(2, 50, 11, 39, {StopWindowRule{2, 30, 35}}), (std::vector<StopWindow>{{0, 11}, {30, 35}}));
    // A huge tank range saturates instead of wrapping.
    EXPECT_EQ(stop_windows(2, 100000, 5, 4'000'000'000U, {}), (std::vector<StopWindow>{{0, 5}, {1, 99999}}));
}

}  // namespace
}  // namespace zv::strategy
