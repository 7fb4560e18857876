// The fuel widget's budget and figures on hand-built fuel states: the
// horizon of timed and lap-limited sessions, the codes, laps left, the
// amount to add against the tank, the lap history and what the simulator
// does not publish.

#include "readout/frame/fuel_budget.hpp"

#include <gtest/gtest.h>

namespace zv::readout {
namespace fuel_budget_test {

live::LiveChannelValue measured(double v) { return {live::ChannelStatus::measured, v, false, {}}; }

FuelState timed_state(double remaining_s, double lap_time_s) {
    FuelState s;
    s.fuel_level = measured(30.0);
    s.tank_capacity = measured(100.0);
    s.limits = SessionLimits{{RemainingForm::bounded, remaining_s}, {}};
    s.lap_time_known = true;
    s.lap_time_s = lap_time_s;
    return s;
}

FuelState lap_state(std::uint32_t laps) {
    FuelState s = timed_state(0.0, 9.5);
    s.limits = SessionLimits{{}, {RemainingForm::bounded, laps}};
    return s;
}

TEST(FuelBudget, HorizonOfTimedAndLapLimitedSessions) {
    struct Case {
        const char* name;
        FuelState state;
        std::optional<std::uint32_t> horizon;
    };
    FuelState no_limits = timed_state(600.0, 92.4);
    no_limits.limits.reset();
    const std::vector<Case> cases{
        {"600 s of 92.4 s laps, one extra", timed_state(600.0, 92.4), 8},
        {"laps too short to trust", timed_state(600.0, 9.5), std::nullopt},
        {"laps too long to trust", timed_state(600.0, 3700.0), std::nullopt},
        {"lap-limited: the lap time does not matter", lap_state(12), 12},
        {"no session limits", no_limits, std::nullopt},
    };
    FuelSettings settings;
    settings.extra_laps = 1;
    for (const Case& c : cases) {
        const FuelBudget b = fuel_budget(c.state, settings, 2.5);
        EXPECT_EQ(b.horizon_valid, c.horizon.has_value()) << c.name;
        if (c.horizon) {
            EXPECT_EQ(b.horizon_laps, *c.horizon) << c.name;
        }
        const FuelData v = fuel_widget_values(c.state, b, std::nullopt, 0);
        EXPECT_EQ(v.horizon_laps.present(), c.horizon.has_value()) << c.name;
        EXPECT_EQ(v.fuel_to_finish_l.present(), c.horizon.has_value()) << c.name;
        if (!c.horizon) {
            EXPECT_EQ(v.horizon_laps.reason, AbsentReason::not_published) << c.name;
            EXPECT_EQ(b.fits_tank, FitsTank::unknown) << c.name;
        }
        EXPECT_EQ(b.method, "explicit-observed-fuel-budget-v1");
    }
}

TEST(FuelBudget, CodesDecideWhatIsComputed) {
    FuelSettings settings;
    FuelState blocked = lap_state(10);
    blocked.blocked = true;
    FuelState unusable = lap_state(10);
    unusable.consumption_unusable = true;
    struct Case {
        const char* name;
        FuelState state;
        double reserve;
        std::optional<double> average;
        FuelBudgetCode code;
    };
    const std::vector<Case> cases{
        {"computed", lap_state(10), 1.0, 2.5, FuelBudgetCode::computed},
        {"reserve of 120 laps", lap_state(10), 120.0, 2.5, FuelBudgetCode::settings_out_of_range},
        {"negative reserve", lap_state(10), -1.0, 2.5, FuelBudgetCode::settings_out_of_range},
        {"horizon past 100,000 laps", lap_state(100001), 1.0, 2.5, FuelBudgetCode::settings_out_of_range},
        {"blocked", blocked, 1.0, 2.5, FuelBudgetCode::blocked},
        {"consumption marked unusable", unusable, 1.0, 2.5, FuelBudgetCode::no_consumption},
        {"no average", lap_state(10), 1.0, std::nullopt, FuelBudgetCode::no_consumption},
        {"zero average", lap_state(10), 1.0, 0.0, FuelBudgetCode::no_consumption},
    };
    for (const Case& c : cases) {
        settings.reserve_laps = c.reserve;
        const FuelBudget b = fuel_budget(c.state, settings, c.average);
        EXPECT_EQ(b.code, c.code) << c.name;
        EXPECT_EQ(b.laps_left_valid, c.code == FuelBudgetCode::computed) << c.name;
    }

    // Out of range: the figures that need the budget are absent, the horizon
    // and the consumption are still given.
    settings.reserve_laps = 120.0;
    const FuelState state = lap_state(10);
    const FuelData v =
        fuel_widget_values(state, fuel_budget(state, settings, 2.5), FuelLiveReading{5, {}, {}}, 0);
    for (const bool present : {v.laps_left_fuel.present(), v.time_left_s.present(), v.box_lap.present(),
                               v.fuel_to_finish_l.present(), v.margin_l.present(), v.to_add_l.present()}) {
        EXPECT_FALSE(present);
    }
    EXPECT_FALSE(v.exceeds_tank);
    EXPECT_EQ(v.horizon_laps, MeasuredValue<std::uint32_t>::derived(10));
    EXPECT_EQ(v.consumption_per_lap_l, MeasuredNumber::derived(2.5));
}

TEST(FuelBudget, LapsLeftTimeLeftAndBoxLap) {
    FuelState state = lap_state(20);
    state.lap_time_s = 92.0;
    FuelSettings settings;
    settings.reserve_laps = 1.0;
    const FuelBudget b = fuel_budget(state, settings, 2.5);
    ASSERT_EQ(b.code, FuelBudgetCode::computed);
    EXPECT_EQ(b.laps_left, 11u);  // 30 L at 2.5 L a lap is 12 laps, one kept back
    EXPECT_DOUBLE_EQ(b.laps_left_exact, 11.0);
    EXPECT_DOUBLE_EQ(b.fuel_to_finish, 52.5);
    EXPECT_DOUBLE_EQ(b.to_add, 22.5);
    EXPECT_DOUBLE_EQ(b.margin, -22.5);
    EXPECT_EQ(b.fits_tank, FitsTank::yes);

    FuelData v = fuel_widget_values(state, b, FuelLiveReading{7, {}, {}}, 0);
    EXPECT_EQ(v.laps_left_fuel, MeasuredValue<std::uint32_t>::derived(11));
    EXPECT_EQ(v.time_left_s, MeasuredNumber::derived(11 * 92.0));
    EXPECT_EQ(v.box_lap, MeasuredValue<std::uint32_t>::derived(18));
    EXPECT_EQ(v.to_add_l, MeasuredNumber::derived(22.5));
    EXPECT_EQ(v.margin_l, MeasuredNumber::derived(-22.5));

    // A lap not counted: the box lap is not published; no observation at all, likewise.
    v = fuel_widget_values(state, b, FuelLiveReading{std::nullopt, {}, {}}, 0);
    EXPECT_EQ(v.box_lap, MeasuredValue<std::uint32_t>::absent(AbsentReason::not_published));
    state.lap_time_known = false;
    v = fuel_widget_values(state, b, std::nullopt, 0);
    EXPECT_EQ(v.time_left_s, MeasuredNumber::absent(AbsentReason::insufficient_laps));
}

TEST(FuelBudget, AmountToAddMustFitTheTank) {
    // 43 laps and one in reserve at 2.5 L need 110 L: 40 L more than the 70 L
    // on board, but the tank takes only 30 L (and a lap's worth on the way in).
    FuelState state = lap_state(43);
    state.fuel_level = measured(70.0);
    const FuelBudget b = fuel_budget(state, FuelSettings{}, 2.5);
    EXPECT_EQ(b.fits_tank, FitsTank::no);
    const FuelData v = fuel_widget_values(state, b, std::nullopt, 0);
    EXPECT_EQ(v.to_add_l, MeasuredNumber::absent(AbsentReason::unavailable));
    EXPECT_TRUE(v.exceeds_tank);
}

TEST(FuelBudget, ObservationsKeepTheirProvenance) {
    // A simulator that publishes no tank capacity but a tank reading with its
    // fraction: the capacity is estimated from them. One that publishes
    // neither leaves it absent, and so the amount to add.
    FuelState state = lap_state(10);
    state.fuel_level = {live::ChannelStatus::stale, 30.0, false, {}};
    state.tank_capacity = {};
    state.virtual_energy_ratio = {live::ChannelStatus::measured, std::nan(""), false, {}};
    const FuelBudget b = fuel_budget(state, FuelSettings{}, 2.5);
    EXPECT_FALSE(b.laps_left_valid) << "a stale level is not a measured one";

    FuelData v = fuel_widget_values(state, b, FuelLiveReading{3, 120.0, 0.75}, 250);
    EXPECT_EQ(v.current_l, (MeasuredNumber{ValueStatus::stale, 30.0, 250, {}}));
    EXPECT_EQ(v.capacity_l, MeasuredNumber::estimated(90.0));
    EXPECT_EQ(v.virtual_energy_ratio, MeasuredNumber::absent(AbsentReason::unavailable));

    v = fuel_widget_values(state, b, FuelLiveReading{3, {}, {}}, 250);
    EXPECT_EQ(v.capacity_l, MeasuredNumber::absent(AbsentReason::not_published));
    EXPECT_EQ(v.to_add_l, MeasuredNumber::absent(AbsentReason::unavailable));
}

TEST(FuelBudget, HistoryAndRefuelReset) {
    FuelState state = lap_state(10);
    for (std::uint32_t lap = 1; lap <= 12; ++lap) state.laps.push_back({lap == 4 || lap == 9, 2.0 + lap * 0.01, lap});
    FuelData v = fuel_widget_values(state, fuel_budget(state, FuelSettings{}, 2.5), std::nullopt, 0);
    EXPECT_EQ(v.eligible_laps, 12u);
    ASSERT_EQ(v.history.size(), 8u);  // laps 3 to 12 without laps 4 and 9
    EXPECT_EQ(v.history.front().lap, 3u);
    EXPECT_EQ(v.history.front().litres, 2.03);
    EXPECT_FALSE(v.history.front().excluded);
    EXPECT_EQ(v.history.back().lap, 12u);
    EXPECT_FALSE(v.reset_after_refuel);

    state.laps.resize(1);
    state.markers = {kFuelMarkerRefuel};
    v = fuel_widget_values(state, fuel_budget(state, FuelSettings{}, 2.5), std::nullopt, 0);
    EXPECT_TRUE(v.reset_after_refuel);
}

}  // namespace fuel_budget_test
}  // namespace zv::readout
