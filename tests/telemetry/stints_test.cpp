// Stints: where the session splits, and each stint's lap-time figures and
// per-corner averages.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "session_fixtures.hpp"
#include "telemetry/stints.hpp"

namespace zv::telemetry {
namespace {

using testing::make_lap;

TEST(Stints, SplitAtGapsOfMoreThanFortyFiveSeconds) {
    struct Case {
        const char* what;
        double gap;
        std::size_t stints;
    };
    // The limit itself does not split, and neither does a lap that starts before the previous one
    // ends.
    const Case cases[] = {{"45 s exactly", 45.0, 1}, {"46 s", 46.0, 2}, {"overlapping times", -10.0, 1}};
    for (const auto& c : cases) {
        std::vector<LapIntelligenceInput> laps = {make_lap(1, {}), make_lap(2, {}), make_lap(3, {})};
        // An invalid lap stays in its stint with its number and time; it is just left out of
        // valid_count, hence 2 of 3 below.
        laps[1].is_valid = false;
        // make_lap places laps back to back, 90 s each, so lap 2 ends at 270. With a gap of 46,
        // lap 3 runs from 316 to 406. The end is derived from the new start, so the start must be
        // set first.
        laps[2].start_time = laps[1].end_time + c.gap;
        laps[2].end_time = laps[2].start_time + 90.0;
        laps[2].lap_time_ms = 91000;
        const auto stints = build_stints(laps);
        ASSERT_EQ(stints.size(), c.stints) << c.what;
        if (c.stints == 1) {
            EXPECT_EQ(stints[0].lap_numbers, (std::vector<std::uint32_t>{1, 2, 3}));
            EXPECT_EQ(stints[0].lap_times, (std::vector<std::uint32_t>{90000, 90000, 91000}));
            EXPECT_EQ(stints[0].lap_count, 3);
            EXPECT_EQ(stints[0].valid_count, 2);
            EXPECT_EQ(stints[0].end_time, laps[2].end_time);
        } else {
            EXPECT_EQ(stints[1].stint_number, 2);
            EXPECT_EQ(stints[1].lap_numbers, std::vector<std::uint32_t>{3});
            EXPECT_EQ(stints[1].start_time, laps[2].start_time);
            EXPECT_EQ(stints[0].end_time, laps[1].end_time);
            EXPECT_EQ(stints[0].valid_count, 1);
        }
    }
    EXPECT_TRUE(build_stints({}).empty());
}

// Changes the lap time but not the start and end times, so laps with consecutive numbers stay back
// to back and form one stint whatever ms is.
LapIntelligenceInput timed_lap(std::uint32_t number, std::uint32_t ms, std::uint8_t clean) {
    auto lap = make_lap(number, {});
    lap.lap_time_ms = ms;
    lap.sim_clean = clean;
    return lap;
}

// For laps that are meant to form one stint. If there is none, at(0) throws and the test fails
// instead of reading past the end.
StintSummary only_summary(const std::vector<LapIntelligenceInput>& laps) {
    const auto stints = build_stints(laps);
    EXPECT_EQ(stints.size(), 1U);
    return summarize_stints(laps, stints).at(0);
}

TEST(Stints, LapTimeFigures) {
    // Laps 2, 3, 4 and 7 count: 91000, 90000, 92000 and 90500, with a mean of 90875. Their squared
    // deviations add up to 2187500, divided by 3 (one less than the number of laps) for the
    // deviation of about 854 ms.
    std::vector<LapIntelligenceInput> laps = {
        timed_lap(1, 100000, 1), timed_lap(2, 91000, 0), timed_lap(3, 90000, 0), timed_lap(4, 92000, 1),
        timed_lap(5, 85000, 1),  timed_lap(6, 0, 1),     timed_lap(7, 90500, 2),
    };
    laps[0].is_out_lap = true;  // out-laps, invalid laps and untimed laps do not count
    laps[4].is_valid = false;
    const auto s = only_summary(laps);
    EXPECT_EQ(s.stint_number, 1);
    EXPECT_EQ(s.valid_laps_used, 4);
    // Lap 7 has sim_clean 2 and still beats the clean lap 4, so for the best lap only 0 rules a
    // lap out while others remain.
    EXPECT_EQ(s.best_lap_ms, 90500U) << "the fastest lap is not clean";
    EXPECT_EQ(s.avg_lap_ms, 90875U);
    EXPECT_FLOAT_EQ(s.lap_time_std_dev_ms, static_cast<float>(std::sqrt(2187500.0 / 3)));
    EXPECT_FLOAT_EQ(s.consistency_score, static_cast<float>((1 - 10 * std::sqrt(2187500.0 / 3) / 90875) * 100));
    // The slope is taken over the positions 0 to 3 of the counted laps. Over their lap numbers 2,
    // 3, 4 and 7 it would come out negative.
    EXPECT_FLOAT_EQ(s.improvement_trend, 0.05F);  // 50 ms slower per lap

    // All unclean: the fastest counts. Two laps: no trend. Wide spread: held at 0.
    const auto unclean = only_summary({timed_lap(1, 91000, 0), timed_lap(2, 30000, 0)});
    EXPECT_EQ(unclean.best_lap_ms, 30000U);
    EXPECT_EQ(unclean.improvement_trend, 0.0F);
    // The mean is 60500 and the deviation about 43134, so 1 - 10 * 43134 / 60500 is far below zero
    // before it is held at 0.
    EXPECT_EQ(unclean.consistency_score, 0.0F);

    // No timed lap: zeros.
    StintSummary zeros;
    zeros.stint_number = 1;
    EXPECT_EQ(only_summary({timed_lap(1, 0, 1)}), zeros);
}

LapCorner corner(float entry, float apex, float exit, float lat, std::uint16_t corrections, float abs,
                 std::optional<float> tc, std::optional<std::uint32_t> zone) {
    LapCorner c;
    c.entry_speed = entry;
    c.apex_speed = apex;
    c.exit_speed = exit;
    c.max_lateral_g = lat;
    c.steering_corrections = corrections;
    c.abs_activation_pct = abs;
    c.tc_activation_pct = tc;
    // Matched against a zone's zone_number, which make_lap counts from 1, and not against its
    // position in the list: 1U finds zones[0].
    c.braking_zone_index = zone;
    return c;
}

TEST(Stints, CornerAveragesOverTheStintsCorneredLaps) {
    using testing::ZoneShape;
    auto a = make_lap(1, {ZoneShape{}.at(0.20F).brake(0.8F)});
    // The trail-braking share is 0.03 / (0.01 + 0.03), or 75 %. Lap 2 sets neither figure and is
    // left out of that average; counted as 0 it would halve it.
    a.analysis.zones[0].initial_brake_dist_pct = 0.01F;
    a.analysis.zones[0].trail_brake_dist_pct = 0.03F;
    a.analysis.corners = {corner(50, 20, 40, 2.0F, 2, 10, 5.0F, 1U), corner(70, 60, 65, 0.5F, 0, 0, std::nullopt, 99U)};
    auto b = make_lap(2, {ZoneShape{}.at(0.21F).brake(0.6F)});
    b.analysis.corners = {corner(54, 22, 44, 1.0F, 0, 0, std::nullopt, 1U)};
    auto invalid = make_lap(3, {});
    invalid.is_valid = false;
    // The large values here and in the unanalysed lap would visibly shift the averages if either
    // lap were let in.
    invalid.analysis.corners = {corner(500, 500, 500, 9, 9, 9, 9.0F, std::nullopt)};
    auto out_lap = make_lap(4, {});
    out_lap.is_out_lap = true;  // counts here, unlike for lap times
    // Adds to the speed, g and ABS averages but names no zone, so the braking figures rest on laps
    // 1 and 2 alone.
    out_lap.analysis.corners = {corner(52, 24, 42, 1.5F, 1, 20, std::nullopt, std::nullopt)};
    auto unanalysed = make_lap(5, {});
    unanalysed.has_corners = false;
    unanalysed.analysis.corners = {corner(500, 500, 500, 9, 9, 9, 9.0F, std::nullopt)};

    const auto s = only_summary({a, b, invalid, out_lap, unanalysed});
    ASSERT_EQ(s.corner_metrics.size(), 2U) << "as many as the first cornered lap has";
    const auto& first = s.corner_metrics[0];
    EXPECT_EQ(first.corner_index, 0);
    EXPECT_FLOAT_EQ(first.avg_entry_speed, 52.0F);
    EXPECT_FLOAT_EQ(first.avg_apex_speed, 22.0F);
    EXPECT_FLOAT_EQ(first.avg_exit_speed, 42.0F);
    EXPECT_FLOAT_EQ(first.avg_max_lat_g, 1.5F);
    EXPECT_FLOAT_EQ(first.avg_steering_corrections, 1.0F);
    EXPECT_FLOAT_EQ(first.avg_abs_pct, 10.0F);
    // Averaged over the laps that have a value, here lap 1, and not over all three.
    EXPECT_EQ(first.avg_tc_pct, 5.0F);
    // Zones start at 0.20 and 0.21, each 0.005 from the mean. The squares add up to 0.00005,
    // divided by 2 - 1.
    EXPECT_NEAR(first.brake_point_std_dev, std::sqrt(0.00005), 1e-6);
    EXPECT_FLOAT_EQ(first.avg_peak_brake, 0.7F);
    EXPECT_FLOAT_EQ(first.avg_trail_brake_score, 75.0F) << "lap 2's zone has no braking split";

    const auto& second = s.corner_metrics[1];
    EXPECT_EQ(second.corner_index, 1);
    // Lap 1 is the only counted lap with a second corner, so its speed stands undiluted.
    EXPECT_FLOAT_EQ(second.avg_entry_speed, 70.0F);
    EXPECT_FALSE(second.avg_tc_pct);
    EXPECT_EQ(second.avg_peak_brake, 0.0F) << "its zone number names no zone";

    // The first cornered lap without corners: no averages at all.
    auto straight = make_lap(1, {});
    EXPECT_TRUE(only_summary({straight, b}).corner_metrics.empty());
}

}  // namespace
}  // namespace zv::telemetry
