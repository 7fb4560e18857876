// Pit fuel requests planned on hand-built fuel grids, their status, and the
// adapter's labelled pit options.

#include "sim_controls/fuel_request.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace zv::sim_controls {
namespace {

using std::chrono::milliseconds;

// A fixed instant passed in as the current time, so that deadlines are exact and no test reads a
// clock.
const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(1);

// Builds a request that can be planned as it stands: its stamp matches the 9 the tests pass in,
// and its deadline is 800 ms after t0. Tests then change one thing at a time.
FuelRequest request(double litres, FuelGrid grid = {2.5, 0.0, GridRounding::up}) {
    FuelRequest r;
    r.requested_litres = litres;
    r.stamp = 9;
    r.deadline = t0 + milliseconds(800);
    r.grid = grid;
    return r;
}

TEST(FuelPlan, TheSmallestSettingThatGivesTheLitresWanted) {
    // On a 2.5 L grid that rounds up, 41 / 2.5 = 16.4 becomes 17 steps, or 42.5 L. Setting 40
    // would read back as exactly 40 L, which is too little, so 41 is the smallest that will do.
    const auto plan = plan_fuel_amount(request(41.0), 9, t0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->setting, 41U);
    EXPECT_DOUBLE_EQ(plan->litres, 42.5) << "the simulator reads setting 41 back as 42.5 L";
    EXPECT_DOUBLE_EQ(plan->target, 41.0);
    EXPECT_GT(plan->tolerance, 0.0);
    EXPECT_LT(plan->tolerance, 1e-4);

    struct Case {
        FuelGrid grid;
        double litres;
        std::uint32_t setting;
        double read_back;
    };
    // Rounding decides how far the setting moves. In the second row, 3 lies midway between the
    // grid points 2.75 and 3.25 and the tie goes up, which covers 3.1. In the third, 42 would
    // round down to 40 L, so 43 is needed to reach 42.5 L.
    const Case cases[] = {
        {{1.0, 0.0, GridRounding::down}, 12.0, 12, 12.0},
        {{0.5, 0.25, GridRounding::nearest}, 3.1, 3, 3.25},
        {{2.5, 0.0, GridRounding::down}, 41.0, 43, 42.5},
    };
    for (const Case& c : cases) {
        const auto p = plan_fuel_amount(request(c.litres, c.grid), 9, t0);
        ASSERT_TRUE(p) << c.litres;
        EXPECT_EQ(p->setting, c.setting) << c.litres;
        EXPECT_DOUBLE_EQ(p->litres, c.read_back) << c.litres;
        // The amount read back may exceed the litres wanted but must not fall short, whichever way
        // the grid rounds.
        EXPECT_GE(p->litres, c.litres);
    }

    // With `total` set, the litres wanted are for the whole tank, so the fuel already in it is
    // taken off: 30 - 12 = 18.
    FuelRequest topping_up = request(30.0);
    topping_up.total = true;
    topping_up.current_fuel = 12.0;
    EXPECT_DOUBLE_EQ(plan_fuel_amount(topping_up, 9, t0)->target, 18.0);
}

TEST(FuelPlan, RefusedWithTheRequestStatusCodes) {
    using enum PlanRefusal;
    FuelRequest full = request(10.0);
    full.total = true;
    full.current_fuel = 12.0;
    EXPECT_EQ(plan_fuel_amount(full, 9, t0).error(), out_of_range) << "a total below the tank's plans nothing";

    struct Case {
        const char* what;
        std::function<void(FuelRequest&)> change;
        PlanRefusal refusal;
    };
    // Each row spoils one thing in a request that would otherwise be planned. The deadline row
    // sets it equal to the time passed in, so reaching the deadline already counts as missing it.
    const Case cases[] = {
        {"another stamp", [](FuelRequest& r) { r.stamp = 8; }, other_stamp},
        {"past its deadline", [](FuelRequest& r) { r.deadline = t0; }, no_request},
        {"not ready", [](FuelRequest& r) { r.ready[1] = false; }, not_ready},
        {"confirmed", [](FuelRequest& r) { r.confirmed = t0; }, already_confirmed},
        {"no grid yet", [](FuelRequest& r) { r.grid.reset(); }, not_ready},
        {"more than a setting can give", [](FuelRequest& r) { r.requested_litres = 40000.0; }, out_of_range},
        {"past the grid's top",
         [](FuelRequest& r) {
             // Grid points here are 0.25 plus steps of 0.5, so setting 32767 rounds down to
             // 32766.75 L, just short of the amount asked. Only a higher setting would reach it,
             // and the plan is refused.
             r.grid = FuelGrid{0.5, 0.25, GridRounding::down};
             r.requested_litres = 32767.0;
         },
         out_of_range},
        {"an offset of a whole step", [](FuelRequest& r) { r.grid->offset = 2.5; }, out_of_range},
        {"no amount", [](FuelRequest& r) { r.requested_litres = std::nan(""); }, out_of_range},
    };
    for (const Case& c : cases) {
        FuelRequest r = request(41.0);
        c.change(r);
        EXPECT_EQ(plan_fuel_amount(r, 9, t0).error(), c.refusal) << c.what;
    }
    // A confirmed request is refused in the table above; `replan` lifts that refusal while
    // `confirmed` stays set.
    FuelRequest replanned = request(41.0);
    replanned.confirmed = t0;
    replanned.replan = true;
    EXPECT_TRUE(plan_fuel_amount(replanned, 9, t0)) << "marked for re-planning";
    EXPECT_EQ(plan_fuel_amount(std::nullopt, 9, t0).error(), no_request);
}

TEST(FuelRequestStatus, WhatTheRequestAsksAndWhetherItCanBePlanned) {
    FuelRequest r = request(30.0);
    r.total = true;
    r.current_fuel = 12.5;
    const FuelRequestStatus live = fuel_request_status(r, t0);
    EXPECT_TRUE(live.live);
    EXPECT_DOUBLE_EQ(live.target, 17.5);
    EXPECT_EQ(live.grid_state, "qualified");
    EXPECT_TRUE(live.plannable);
    EXPECT_FALSE(live.deadline_passed);

    // Two things change at once: the grid goes and the time reaches the deadline exactly.
    // `plannable` being false therefore doesn't tell which of them caused it, but `grid_state` and
    // `deadline_passed` report each on its own.
    r.grid.reset();
    const FuelRequestStatus later = fuel_request_status(r, t0 + milliseconds(800));
    EXPECT_FALSE(later.live);
    EXPECT_TRUE(later.deadline_passed);
    EXPECT_EQ(later.grid_state, "pendingWindows");
    EXPECT_FALSE(later.plannable);
}

TEST(FloatTolerance, FourUnitsInTheLastPlaceOfTheLargerAsFloats) {
    // Floats from 1 up to 2 are 2^-23 apart, and four such gaps make the tolerance. For -64 the
    // sign is ignored: 64 is 2^6, so the gap is 2^(6-23) = 2^-17.
    EXPECT_DOUBLE_EQ(float_tolerance(1.0, 0.5), 4.0 * std::ldexp(1.0, -23));
    EXPECT_DOUBLE_EQ(float_tolerance(-64.0, 2.0), 4.0 * std::ldexp(1.0, -17));
    EXPECT_TRUE(std::isinf(float_tolerance(1.0, std::numeric_limits<double>::infinity())));
}

TEST(LabelledOptions, SortedOrRefusedWhole) {
    const std::vector<LabelledOption> given{{7, "Fast repair"}, {2, " Tyres "}, {0, "Fuel"}};
    const auto sorted = labelled_options(given);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->front().type, 0);
    EXPECT_EQ(sorted->back().type, 7);
    EXPECT_TRUE(labelled_options({{1, std::string(80, 'x')}}));
    // At 40 bytes this is well within the length limit, but 0xC3 opens a two-byte UTF-8 character
    // and no continuation byte follows.
    EXPECT_FALSE(labelled_options({{1, std::string(40, '\xc3')}})) << "not text";

    // Each list has to fail as a whole. The limits sit next to accepted values: 81 characters
    // against 80, type 64 against 63. The bytes C2 85 are the control character U+0085, and the
    // literal is split there so that `b` isn't taken as another hex digit. The list of 65 also
    // repeats type 1, so it breaks the rule on duplicates too.
    const std::vector<std::vector<LabelledOption>> refused{
        {},
        {{1, std::string(81, 'x')}},
        {{1, "a"}, {1, "b"}},
        {{64, "a"}},
        {{1, "  \t "}},
        {{1, "tear\noff"}},
        {{1, "a\xc2\x85" "b"}},
        std::vector<LabelledOption>(65, LabelledOption{1, "a"}),
    };
    for (const auto& list : refused) EXPECT_FALSE(labelled_options(list)) << list.size();
    std::vector<LabelledOption> many;
    // Fills the list with 64 options of distinct types, from 63 down to 0, so it also arrives in
    // reverse order.
    for (std::uint8_t i = 0; i < 64; ++i) many.push_back({static_cast<std::uint8_t>(63 - i), "o"});
    EXPECT_TRUE(labelled_options(many));
}

}  // namespace
}  // namespace zv::sim_controls
