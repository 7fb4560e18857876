/*
 * Checks how a gap trend is worked out from lines crossed on consecutive laps. Hand-made readings
 * go straight into gap_trend to test the acceptance rules, while samples fed through
 * bin_gap_sample show the changes being paired by line and lap into a stored trend, whose age is
 * then tested with current_gap_trend.
 */
#include "callouts/gap_alert_trend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zv::callouts {
namespace {

// A line crossed on laps 4 and 5 with a gap of 1.0 s, then changed by `change`,
// the later follow crossing at `stamp`.
GapLineReading line(std::uint64_t row, double change, double stamp) {
    // The later gap is stamp - (stamp - 1.0 - change), so 1.0 + change: a change of 0.2 at stamp
    // 200.0 makes 1.0 s at 110.0 and 1.2 s at 200.0.
    const double earlier = stamp - 90.0;
    return GapLineReading{row, earlier - 1.0, earlier, 4, row, stamp - 1.0 - change, stamp, 5};
}

TEST(GapTrend, ThreeChangesOfOneSignGiveTheirMedian) {
    struct Case {
        std::array<double, 3> changes;
        double spacing;
        std::optional<double> trend;
    };
    const std::vector<Case> cases{
        {{0.30, 0.10, 0.20}, 0.3, 0.20},
        {{0.30, 0.10, 0.20}, 0.1, std::nullopt},  // the stamps span 0.2 s only
        {{0.2, 0.0, 0.1}, 0.3, std::nullopt},     // a zero change
        {{0.6, -0.1, 0.7}, 0.3, std::nullopt},    // mixed signs
        {{-0.3, -0.4, -0.2}, 0.3, -0.3},
    };
    for (const Case& c : cases) {
        GapTrendState state{{11, GapSide::ahead, {1, 2}}, 0.0, {}};
        for (std::size_t i = 0; i < 3; ++i) state.readings[i] = line(10 + i, c.changes[i], 200.0 + i * c.spacing);
        const auto trend = gap_trend(state, {state.key, 201.0});
        ASSERT_EQ(trend.has_value(), c.trend.has_value()) << c.changes[0] << " " << c.spacing;
        if (trend) {
            EXPECT_NEAR(*trend, *c.trend, 1e-9);
        }
    }
}

TEST(GapTrend, OldOrForeignReadingsEndTheTrend) {
    GapTrendState state{{11, GapSide::ahead, {1, 2}}, 0.0, {}};
    for (std::size_t i = 0; i < 3; ++i) state.readings[i] = line(10 + i, 0.2, 200.0 + i * 0.3);
    EXPECT_TRUE(gap_trend(state, {state.key, 215.0}));
    EXPECT_FALSE(gap_trend(state, {state.key, 215.5}));  // the first crossing 15.5 s old
    EXPECT_FALSE(gap_trend(state, {{12, GapSide::ahead, {1, 2}}, 201.0}));
    state.base_time = 150.0;  // the earlier lap's crossings precede it
    EXPECT_FALSE(gap_trend(state, {state.key, 201.0}));
}

ClassGapReading sample(std::uint16_t bin, std::uint32_t lap, double time, double gap) {
    ClassGapReading r;
    r.bin = bin;
    r.lap_number = lap;
    r.sample_time_s = r.current_time_s = time;
    // Lead and trail crossings lie the gap apart, so a change taken from the crossings agrees with
    // one taken from gap_s.
    r.trail_time_s = time - 0.001;
    r.lead_time_s = r.trail_time_s - gap;
    r.gap_s = gap;
    r.neighbour = 11;
    return r;
}

TEST(GapTrend, LinesCrossedOnConsecutiveLapsMakeTheChanges) {
    GapLapBins bins;
    const std::array<double, 3> changes{-0.3, -0.4, -0.2};
    // The first lap has nothing to be compared with, so these samples yield no change yet.
    for (std::uint16_t b = 0; b < 3; ++b) EXPECT_FALSE(bin_gap_sample(bins, sample(b, 1, 10.0 + b * 0.5, 2.0), 0.0));
    for (std::uint16_t b = 0; b < 3; ++b) {
        EXPECT_TRUE(bin_gap_sample(bins, sample(b, 2, 60.0 + b * 0.5, 2.0 + changes[b]), 0.0));
    }
    ASSERT_TRUE(bins.trend);
    EXPECT_NEAR(bins.trend->median, -0.3, 1e-9);
    EXPECT_TRUE(current_gap_trend(*bins.trend, 61.0));
    EXPECT_FALSE(current_gap_trend(*bins.trend, 75.5));

    // The same line again with other crossings, or a skipped lap, starts over.
    EXPECT_FALSE(bin_gap_sample(bins, sample(2, 2, 61.2, 1.5), 0.0));
    EXPECT_FALSE(bins.trend);
    // Lap 3 after lap 1 leaves no consecutive pair, so the older lap is dropped instead of being
    // kept for comparison.
    GapLapBins skipped;
    bin_gap_sample(skipped, sample(0, 1, 10.0, 2.0), 0.0);
    EXPECT_FALSE(bin_gap_sample(skipped, sample(0, 3, 110.0, 1.7), 0.0));
    EXPECT_FALSE(skipped.previous);
}

}  // namespace
}  // namespace zv::callouts
