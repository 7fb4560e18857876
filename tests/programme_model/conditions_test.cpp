/*
 * Checks how the weather and track readings of one stint become a rounded snapshot and a verdict
 * on whether conditions changed. A tracker is opened with the first reading, fed those in between
 * and closed with the last; the tests then look at the reasons and the surface state that come
 * out. Readings left unset stand for unknown values and must not count as a change.
 */
#include "programme_model/conditions.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zv::programme_model {
namespace {

TEST(StintConditions, SnapshotRoundsAndConverts) {
    LiveConditionsReading r;
    r.track_temp_c = 31.25F;
    r.air_temp_c = -0.04F;  // rounds to −0, stored as 0
    r.precipitation = 0.1234F;
    r.humidity = std::numeric_limits<float>::quiet_NaN();
    r.time_of_day_s = 45296.6F;
    r.wetness = 3;
    r.fuel_l = 12.25F;
    r.rubber = "high";
    // Fractions become percent with one decimal kept, so 0.1234 gives 12.3, and the time of day
    // becomes a whole number of seconds. NaN is stored as no value.
    const auto s = snapshot_conditions(r);
    EXPECT_EQ(s.track_temp_c, 31.3);
    ASSERT_TRUE(s.air_temp_c);
    // -0.0 compares equal to 0.0, so the sign bit has to be looked at.
    EXPECT_FALSE(std::signbit(*s.air_temp_c));
    EXPECT_EQ(s.precipitation_pct, 12.3);
    EXPECT_EQ(s.humidity_pct, std::nullopt);
    EXPECT_EQ(s.time_of_day_s, 45297.0);
    EXPECT_EQ(s.wetness, 3);
    EXPECT_EQ(s.wet, true);
    EXPECT_EQ(s.fuel_l, 12.3) << "half away from zero";
    EXPECT_EQ(s.rubber, "high");
    EXPECT_EQ(snapshot_conditions({}).wet, std::nullopt);

    struct Wind {
        float rad;
        double deg;
    };
    // 6.2831 rad is 359.995 degrees, which rounds to 360 and must come out as 0; a quarter turn
    // below zero comes out as 270.
    for (const auto& w : {Wind{6.2831F, 0.0}, Wind{3.14159F, 180.0}, Wind{-1.5707964F, 270.0}, Wind{0.0F, 0.0}}) {
        LiveConditionsReading wind;
        wind.wind_dir_rad = w.rad;
        EXPECT_EQ(snapshot_conditions(wind).wind_dir_deg, w.deg) << w.rad;
    }
}

LiveConditionsReading at(float track_c, std::uint8_t wetness = 1) {
    LiveConditionsReading r;
    r.track_temp_c = track_c;
    r.wetness = wetness;
    return r;
}

TEST(StintConditions, TrackTemperatureSpanOfThreeDegreesIsAChange) {
    for (const auto& [to, changed] : {std::pair{32.9F, false}, std::pair{33.0F, true}}) {
        auto tracker = divuved_stint_conditions(at(30.0F));
        track_conditions(tracker, at(31.0F));
        // The stint now spans 30.0 to 32.9, which is 2.9 and no change, or 30.0 to 33.0, where
        // exactly 3.0 already counts.
        const auto closed = close_stint_conditions(tracker, at(to));
        EXPECT_EQ(closed.changed, changed) << to;
        EXPECT_EQ(closed.reasons.size(), changed ? 1U : 0U);
        // The float 32.9 is not the double 32.9, so the expected value is rounded to one decimal
        // as well.
        EXPECT_EQ(closed.close.track_temp_c, static_cast<double>(std::round(to * 10.0) / 10.0));
    }
    // The crew's reading counts on its own.
    LiveConditionsReading crew;
    crew.track_temp_crew_c = 20.0F;
    auto tracker = divuved_stint_conditions(crew);
    crew.track_temp_crew_c = 23.5F;
    EXPECT_EQ(close_stint_conditions(tracker, crew).reasons, std::vector{ConditionsChangeReason::track_temp});
}

TEST(StintConditions, ReasonsInOrderAndTheSurfaceState) {
    LiveConditionsReading open = at(25.0F, 1);
    open.precipitation = 0.0F;
    open.declared_wet = false;
    auto tracker = divuved_stint_conditions(open);
    EXPECT_EQ(tracker.surface, SurfaceState::dry);

    LiveConditionsReading mid = at(30.0F, 4);
    mid.precipitation = 0.3F;
    mid.declared_wet = true;
    track_conditions(tracker, mid);
    EXPECT_EQ(tracker.surface, SurfaceState::mixed);
    track_conditions(tracker, at(26.0F, 4));
    EXPECT_EQ(tracker.surface, SurfaceState::mixed) << "mixed stays";

    // The stint closes 1 degree above its start and with no precipitation or declared state, yet
    // those reasons remain: the tracker holds on to the 30.0, the 0.3 and the `true` seen in the
    // middle.
    const auto closed = close_stint_conditions(tracker, at(26.0F, 4));
    EXPECT_EQ(closed.reasons, (std::vector{ConditionsChangeReason::wetness, ConditionsChangeReason::precipitation,
                                           ConditionsChangeReason::track_temp, ConditionsChangeReason::declared_wet}));
    EXPECT_EQ(closed.surface_at_open, SurfaceState::dry);
    EXPECT_EQ(closed.surface_at_close, SurfaceState::mixed);
    std::string words;
    for (const auto reason : closed.reasons) words += std::string(conditions_change_reason_text(reason)) + " ";
    EXPECT_EQ(words, "wetness precipitation trackTemp declaredWet ");

    // Unknown readings change nothing; a steady wet stint is not a change.
    auto steady = divuved_stint_conditions(at(20.0F, 5));
    track_conditions(steady, LiveConditionsReading{});
    const auto same = close_stint_conditions(steady, at(20.0F, 5));
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.surface_at_open, SurfaceState::wet);
    auto blank = divuved_stint_conditions({});
    EXPECT_EQ(close_stint_conditions(blank, {}).surface_at_close, SurfaceState::unknown);
}

}  // namespace
}  // namespace zv::programme_model
