/*
 * Checks when a computed fuel plan may be shown with a live frame, and how that right runs out.
 * The builders derive a plan and its handle from one status, so all three agree until a test edits
 * one of them. strategy_plan_is_valid judges the plan alone; build_strategy_readout also compares
 * session, revisions, request key, clock and budgets, and gives either a record or the reason for
 * having none. The ageing functions then use up the budgets of a readout already made, and
 * strategy_readout places one in the result of its own frame.
 */
#include "readout/frame/strategy_readout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "frame_result_fixtures.hpp"
#include "readout/frame/frame_result.hpp"
#include "readout/frame/strategy_request_key.hpp"

namespace zv::readout {
namespace {

namespace fx = frame_fixtures;
using ReadoutReason = StrategyReadoutReason;

// Clock times are in microseconds, while budgets and ages are in milliseconds: a budget of 5000 is
// used up 5,000,000 after this time.
constexpr std::uint64_t kSetAtUs = 50'000'000;

// Stops are numbered from 1 and their laps are counted from now, so a valid stop keeps earliest <=
// planned <= latest within the laps left.
strategy::PlannedStop stop(std::uint8_t number, std::uint32_t earliest, std::uint32_t planned, std::uint32_t latest,
                           double add) {
    strategy::PlannedStop s;
    s.stop = number;
    s.earliest_lap_from_now = earliest;
    s.planned_lap_from_now = planned;
    s.latest_lap_from_now = latest;
    s.fuel_before_litres = 5.0;
    s.add_litres = add;
    s.fuel_after_litres = 5.0 + add;
    s.stationary_seconds = strategy::StrategyEstimate::estimated(22.0);
    return s;
}

// 60 laps at 2.5 l/lap from 80 l in a 100 l tank: two stops.
strategy::LiveStrategyResult two_stop_result(const live::LiveStatusDto& status) {
    strategy::LiveStrategyResult result;
    // These fields tie the result to the status it was computed from. The readout is refused later
    // if the context has changed or the frame's revision is lower.
    result.sim = status.selected_source;
    result.generation = status.generation;
    result.context_revision = status.context_revision;
    result.snapshot_revision = status.revision;
    result.continuity_unknown = status.quality.continuity_unknown;
    result.coherence = status.quality.coherence;
    strategy::StrategyPlan plan;
    // The figures fit together: 60 laps x 2.5 l = 150 l, 80 / 2.5 = 32 laps of range, or (80 - 1)
    // / 2.5 = 31.6 with the reserve kept. The two stops add 40 + 32 = 72 l, so 80 + 72 - 150 = 2 l
    // are left, above the reserve of 1 l.
    plan.racing_laps_from_now = 60;
    plan.reserve_litres = 1.0;
    plan.consumption_litres_per_lap = 2.5;
    plan.current_fuel_litres = 80.0;
    plan.tank_capacity_litres = 100.0;
    plan.raw_range_laps = 32.0;
    plan.reserve_protected_range_laps = 31.6;
    plan.total_racing_fuel_litres = 150.0;
    plan.total_planned_add_litres = 72.0;
    plan.minimum_fuel_stops = 2;
    plan.stops = {stop(1, 10, 20, 31, 40.0), stop(2, 30, 40, 50, 32.0)};
    // Stops at laps 20 and 40 cut the 60 laps into three legs. There is one leg more than there
    // are stops, and together they make up the racing laps.
    plan.leg_laps = {20, 20, 20};
    result.plan = plan;
    return result;
}

StrategyResultHandle handle_for(const live::LiveStatusDto& status) {
    StrategyResultHandle handle;
    handle.made_for_generation = 3;
    // Equal generations mean that the plan is still the current one; raising the second alone
    // makes it outdated.
    handle.current_generation = 3;
    handle.scope = status.session;
    handle.result = std::make_shared<const strategy::LiveStrategyResult>(two_stop_result(status));
    handle.set_at_us = kSetAtUs;
    handle.plan_budget_ms = 5000;
    handle.owner.environment = "production:1";
    handle.owner.account_epoch = 4;
    // The key is made from the owner, the status and policy revision 2, so the owner has to be
    // filled in first and the policy revision below has to be the same 2. A later change to the
    // owner or the policy no longer matches the key.
    handle.request_key = strategy_request_key(handle.owner, status, 2).value();
    handle.policy_revision = 2;
    return handle;
}

TEST(StrategyReadoutTest, PlanValidity) {
    struct Case {
        const char* name;
        std::function<void(strategy::LiveStrategyResult&)> edit;
        bool valid;
    };
    using R = strategy::LiveStrategyResult;
    // Every case but the first breaks or stretches one rule of the plan. The tank limit allows for
    // rounding: 5e-10 l over passes and 2e-9 l over does not. A window that ends at lap 61 passes
    // the finish at 60, and a stop planned for lap 9 comes before its window opens at 10.
    const Case cases[] = {
        {"as planned", [](R&) {}, true},
        {"legs short of the total",
         [](R& r) {
             r.plan->leg_laps = {20, 20, 19};
         },
         false},
        {"one leg too few",
         [](R& r) {
             r.plan->leg_laps = {30, 30};
         },
         false},
        {"add over capacity within rounding", [](R& r) { r.plan->stops[0].add_litres = 100.0 + 0.0000000005; }, true},
        {"add over capacity beyond rounding", [](R& r) { r.plan->stops[0].add_litres = 100.0 + 0.000000002; }, false},
        {"stops numbered 1, 3", [](R& r) { r.plan->stops[1].stop = 3; }, false},
        {"planned before its window", [](R& r) { r.plan->stops[0].planned_lap_from_now = 9; }, false},
        {"window past the finish", [](R& r) { r.plan->stops[1].latest_lap_from_now = 61; }, false},
        {"an amount that is not finite", [](R& r) { r.plan->stops[1].fuel_after_litres = NAN; }, false},
        {"an amount over 2000 l", [](R& r) { r.plan->stops[1].fuel_before_litres = 2000.5; }, false},
        {"a stop cost that is not finite",
         [](R& r) { r.plan->stops[0].total_loss_seconds = strategy::StrategyEstimate::estimated(INFINITY); }, false},
        {"a plan number over 1e12", [](R& r) { r.plan->total_racing_fuel_litres = 2e12; }, false},
        {"no capacity", [](R& r) { r.plan->tank_capacity_litres = 0.0; }, false},
        {"no consumption", [](R& r) { r.plan->consumption_litres_per_lap = 0.0; }, false},
        {"a driving estimate that is not finite",
         [](R& r) { r.plan->estimated_driving_seconds = strategy::StrategyEstimate::estimated(NAN); }, false},
        {"another algorithm", [](R& r) { r.algorithm = "bounded-feasible-fuel-legs-v2"; }, false},
        {"no plan", [](R& r) { r.plan.reset(); }, false},
        {"no stop, one leg",
         [](R& r) {
             // Without stops the single leg has to cover all 60 laps.
             r.plan->stops.clear();
             r.plan->leg_laps = {60};
         },
         true},
        {"33 stops",
         [](R& r) {
             r.plan->stops.clear();
             // 34 legs of one lap match both the 33 stops and the 34 laps, and each stop has a
             // window of exactly its own lap, so the number of stops is what makes the plan
             // invalid.
             r.plan->leg_laps.assign(34, 1);
             r.plan->racing_laps_from_now = 34;
             for (std::uint8_t i = 1; i <= 33; ++i) r.plan->stops.push_back(stop(i, i, i, i, 2.5));
         },
         false},
    };
    for (const Case& c : cases) {
        strategy::LiveStrategyResult result = two_stop_result(fx::active_status());
        c.edit(result);
        EXPECT_EQ(strategy_plan_is_valid(result), c.valid) << c.name;
    }
}

// Each case changes the status, the handle or the time, and the reason has to be the expected one,
// not just the readout missing.
TEST(StrategyReadoutTest, ReadoutIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(live::LiveStatusDto&, StrategyResultHandle&, std::uint64_t&)> edit;
        ReadoutReason expected;
    };
    using S = live::LiveStatusDto;
    using H = StrategyResultHandle;
    // The handle points to a constant result, so an edit is made on a copy which then takes its
    // place.
    const auto edit_result = [](H& h, const std::function<void(strategy::LiveStrategyResult&)>& f) {
        strategy::LiveStrategyResult copy = *h.result;
        f(copy);
        h.result = std::make_shared<const strategy::LiveStrategyResult>(copy);
    };
    // Budgets end when the age reaches them, not after: telemetry aged 500 ms and a plan aged
    // exactly 5000 ms are both refused.
    const Case cases[] = {
        {"another car on the same track",
         [](S& s, H&, std::uint64_t&) { s.session->identity.car = live::IdentityPart::known("iracing:car:68"); },
         ReadoutReason::scope_not_current},
        {"another layout",
         [](S& s, H&, std::uint64_t&) { s.session->identity.layout = live::IdentityPart::known("x"); },
         ReadoutReason::scope_not_current},
        {"another session", [](S& s, H&, std::uint64_t&) { s.session->source_session_key.unique_id = 902; },
         ReadoutReason::scope_not_current},
        {"generations moved on", [](S&, H& h, std::uint64_t&) { ++h.current_generation; },
         ReadoutReason::scope_not_current},
        {"another context", [](S& s, H&, std::uint64_t&) { ++s.context_revision; }, ReadoutReason::scope_not_current},
        {"key of another account", [](S&, H& h, std::uint64_t&) { ++h.owner.account_epoch; },
         ReadoutReason::scope_not_current},
        {"key of another policy", [](S&, H& h, std::uint64_t&) { ++h.policy_revision; },
         ReadoutReason::scope_not_current},
        {"frame older than the plan", [](S& s, H&, std::uint64_t&) { --s.revision; }, ReadoutReason::scope_not_current},
        {"continuity changed", [](S& s, H&, std::uint64_t&) { s.quality.continuity_unknown = true; },
         ReadoutReason::scope_not_current},
        {"no canonical car",
         [&](S& s, H& h, std::uint64_t&) {
             // The unknown car goes into both the status and the scope, so a difference between
             // those two is not the cause.
             s.session->identity.car = live::IdentityPart::unknown(live::IdentityUnknownReason::not_mapped);
             h.scope = s.session;
         },
         ReadoutReason::scope_not_current},
        {"clock before the plan", [](S&, H&, std::uint64_t& now) { now = kSetAtUs - 1; },
         ReadoutReason::clock_before_plan},
        {"frame stale", [](S& s, H&, std::uint64_t&) { s.state.kind = live::LiveStateKind::stale; },
         ReadoutReason::not_fresh},
        {"frame at its budget", [](S& s, H&, std::uint64_t&) { s.freshness->telemetry.age_ms = 500; },
         ReadoutReason::not_fresh},
        {"plan not valid",
         [&](S&, H& h, std::uint64_t&) { edit_result(h, [](auto& r) {
                                             r.plan->leg_laps = {20, 20, 19};
                                         }); },
         ReadoutReason::plan_invalid},
        {"plan budget used up", [](S&, H&, std::uint64_t& now) { now = kSetAtUs + 5'000'000; },
         ReadoutReason::not_fresh},
        {"tyre budget used up",
         [](S&, H& h, std::uint64_t& now) {
             // 999,001 microseconds are rounded up to 1000 ms, which meets the tyre budget. The
             // plan's own 5000 ms are far from used, so the tyre reason is the one given.
             h.tyre_budget_ms = 1000;
             now = kSetAtUs + 999'001;
         },
         ReadoutReason::tyre_budget_used},
    };
    for (const Case& c : cases) {
        live::LiveStatusDto status = fx::active_status();
        StrategyResultHandle handle = handle_for(status);
        // One millisecond after the plan was set, inside every budget, so a case that leaves the
        // time alone does not fail on age.
        std::uint64_t now = kSetAtUs + 1000;
        c.edit(status, handle, now);
        const StrategyReadout readout = build_strategy_readout(status, handle, now);
        EXPECT_FALSE(readout.available()) << c.name;
        EXPECT_EQ(readout.reason, c.expected) << c.name;
    }
}

// Ages are rounded up to whole milliseconds, so 1,000,001 microseconds count as 1001. Plan and
// tyre budgets age side by side from the same start.
TEST(StrategyReadoutTest, ReadoutAgesFromTheTimeThePlanWasSet) {
    const live::LiveStatusDto status = fx::active_status();
    StrategyResultHandle handle = handle_for(status);
    handle.tyre_budget_ms = 3000;
    StrategyReadout readout = build_strategy_readout(status, handle, kSetAtUs + 1'000'001);
    ASSERT_TRUE(readout.available());
    EXPECT_EQ(readout.reason, ReadoutReason::none);
    EXPECT_EQ(readout.record->plan, *handle.result->plan);
    EXPECT_EQ(readout.record->plan_budget.age_ms, 1001U);
    EXPECT_EQ(readout.record->tyre_budget->age_ms, 1001U);
    EXPECT_EQ(readout.record->source, "explicitCurrentSessionStrategy");

    // 1001 + 1998 = 2999 of the 3000 ms for the tyres, so the readout lasts one millisecond more.
    // The next step reaches 3000 and removes it, while the plan itself still has 2000 ms left.
    age_strategy_readout(readout, 1998);
    ASSERT_TRUE(readout.available());
    age_strategy_readout(readout, 1);
    EXPECT_FALSE(readout.available());
    EXPECT_EQ(readout.reason, ReadoutReason::tyre_budget_used);
}

TEST(StrategyReadoutTest, FrameResultTakesTheReadoutOnlyForItsOwnFrame) {
    const SceneSettings document = builtin_scenes();
    live::LiveStatusDto status = fx::active_status();
    const StrategyResultHandle handle = handle_for(status);
    RuntimeFrameResult result = build_frame_result(status, &document, std::nullopt);
    // Building the frame result does not bring in a strategy; that takes the separate call below.
    EXPECT_FALSE(result.strategy.available());

    live::LiveStatusDto newer = status;
    // The result was built from the earlier revision, so a readout for the newer status must not
    // be attached to it.
    ++newer.revision;
    strategy_readout(result, newer, handle, kSetAtUs + 10);
    EXPECT_FALSE(result.strategy.available());

    // Ten microseconds already count as 1 ms, the age from which the steps below go on.
    strategy_readout(result, status, handle, kSetAtUs + 10);
    ASSERT_TRUE(result.strategy.available());
    // A step of 2.3 ms ages the plan from 1 ms by 3 more.
    age_frame_readouts(result, 2300);
    EXPECT_EQ(result.strategy.record->plan_budget.age_ms, 4U);
    // 4 + 4996 = 5000 ms, exactly the plan's budget. Each step is rounded up on its own, so many
    // small steps can end a plan early but do not let it run past its budget.
    age_frame_readouts(result, 4'996'000);
    EXPECT_FALSE(result.strategy.available());
    EXPECT_EQ(result.strategy.reason, ReadoutReason::not_fresh);
}

}  // namespace
}  // namespace zv::readout
