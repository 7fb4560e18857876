// Track template: tolerance, clustering across the start/finish line, the
// classification rules and the figures of a template corner.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "session_fixtures.hpp"
#include "telemetry/lap_math.hpp"
#include "telemetry/session_intelligence.hpp"
#include "telemetry/track_template.hpp"

namespace zv::telemetry {
namespace {

using testing::make_lap;
using testing::ZoneShape;

// Synthetic laps, each a list of ZoneShape braking zones, go through template_epsilon and
// build_track_template, and the resulting corners are compared with figures worked out by hand.
// Zones of different laps that lie close together become one corner, which is then classified,
// measured and sorted by position. The start/finish test goes a step further and runs
// run_session_intelligence, so that the finished template is matched back against the laps it was
// built from. The tests share no state: each builds its own laps and passes them in.
TEST(TrackTemplate, ToleranceFromTrackLength) {
    // The expected values follow 0.1 divided by the length in km, held between 0.01 and 0.03: 4 km
    // gives 0.025, 2 km would give 0.05 and is cut to 0.03, and 20 km would give 0.005 and is
    // raised to 0.01. A missing, zero, negative or NaN length falls back to 0.02, the value for 5
    // km.
    const std::pair<std::optional<double>, float> cases[] = {
        {std::nullopt, 0.02F}, {5.0, 0.02F}, {4.0, 0.025F}, {2.0, 0.03F},
        {20.0, 0.01F},         {0.0, 0.02F}, {-3.0, 0.02F}, {std::nan(""), 0.02F},
    };
    // A missing length shows as -1 in a failure message.
    for (const auto& [km, eps] : cases) EXPECT_FLOAT_EQ(template_epsilon(km), eps) << km.value_or(-1);
}

// Ten valid laps; the first `braking_laps` of them brake with `shape`, plus
// optional extra laps.
std::vector<LapIntelligenceInput> session(std::size_t braking_laps, const ZoneShape& shape) {
    std::vector<LapIntelligenceInput> laps;
    for (std::uint32_t i = 0; i < 10; ++i) {
        // Laps beyond the first braking_laps carry no zone but still count as valid, so the
        // divisor of the consistency stays ten and each braking lap adds 10 percent.
        laps.push_back(make_lap(i + 1, i < braking_laps ? std::vector{shape} : std::vector<ZoneShape>{}));
    }
    return laps;
}

TEST(TrackTemplate, ClassificationRules) {
    struct Case {
        const char* what;
        // Also fixes the expected consistency: 5 braking laps of 10 valid ones must give 50.
        std::size_t braking_laps;
        ZoneShape shape;
        std::optional<std::string> classification;  // none: dropped
        bool reference = false;                     // the reference lap has a corner at the zone's end
        int pit_lap = 0;                            // 1: an extra in-lap brakes here, -1: an extra out-lap
    };
    // Neighbouring rows differ in little, to pin the borders between the rules. Five laps in ten
    // keep a corner and four drop it. With nothing to match, a yaw of 0.04 still makes a corner
    // while 0.01 leaves it unknown. A single in-lap zone counts at 0.97 but not at 0.5.
    const Case cases[] = {
        {"frequent and rotating", 10, ZoneShape{}.yawing(0.5F), "corner"},
        {"frequent, no rotation, matched a reference corner", 10, ZoneShape{}.yawing(0.0F), "corner", true},
        {"frequent, no rotation, nothing to match", 10, ZoneShape{}.yawing(0.01F), "unknown"},
        {"frequent, slight rotation", 10, ZoneShape{}.yawing(0.04F), "corner"},
        {"light and short in half the laps", 5, ZoneShape{}.brake(0.2F).lasting(0.3F), "defensive"},
        {"firm in half the laps", 5, ZoneShape{}, "corner"},
        {"four laps in ten", 4, ZoneShape{}, std::nullopt},
        {"an in-lap braking before the line", 0, ZoneShape{}.at(0.97F), "pit_entry", false, 1},
        {"an out-lap braking after the line", 0, ZoneShape{}.at(0.01F), "pit_exit", false, -1},
        {"an in-lap braking mid-lap is rare", 0, ZoneShape{}.at(0.5F), std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
        auto laps = session(c.braking_laps, c.shape);
        for (auto& lap : laps) lap.has_corners = true;
        if (c.reference) {
            LapCorner corner;
            // The reference corner starts 0.02 of a lap after the braking zone ends, since a
            // driver brakes before the corner begins. Only the first lap gets one, and that is
            // enough for a match.
            corner.start_dist_pct = c.shape.start + c.shape.length + 0.02F;
            corner.corner_index = 3;
            laps[0].analysis.corners.push_back(corner);
        }
        if (c.pit_lap != 0) {
            // Lap 11 comes on top of the ten valid ones. It raises lap_count to 11 but must leave
            // valid_lap_count at 10.
            auto pit = make_lap(11, {c.shape});
            pit.is_in_lap = c.pit_lap > 0;
            pit.is_out_lap = c.pit_lap < 0;
            laps.push_back(pit);
        }
        const auto tpl = build_track_template(laps, 0.02F);
        EXPECT_EQ(tpl.lap_count, laps.size()) << c.what;
        EXPECT_EQ(tpl.valid_lap_count, 10) << c.what;
        if (!c.classification) {
            EXPECT_TRUE(tpl.corners.empty()) << c.what;
            // Nothing is left to look at, and reading corners[0] of an empty list would be
            // undefined.
            continue;
        }
        ASSERT_EQ(tpl.corners.size(), 1U) << c.what;
        EXPECT_EQ(tpl.corners[0].classification, *c.classification) << c.what;
        // The pit rows expect 0 here: the corner exists because of the extra lap, yet that lap
        // adds nothing to the share.
        EXPECT_FLOAT_EQ(tpl.corners[0].consistency, static_cast<float>(c.braking_laps) * 10.0F) << c.what;
        EXPECT_EQ(tpl.corners[0].reference_corner_index, c.reference ? std::optional<std::uint16_t>(3) : std::nullopt)
            << c.what;
    }
}

TEST(TrackTemplate, CornerFiguresSortingAndLapShare) {
    // Lap 1 brakes twice into the same corner: it counts once. An invalid lap
    // also contributes, so the share may pass 1.
    std::vector<LapIntelligenceInput> laps = {
        make_lap(1, {ZoneShape{}.at(0.60F).steered(-0.2F).slowest(20.0F),
                     ZoneShape{}.at(0.605F).steered(-0.2F).slowest(22.0F)}),
        make_lap(2, {ZoneShape{}.at(0.61F).steered(-0.1F).slowest(24.0F), ZoneShape{}.at(0.2F).steered(0.02F)}),
        make_lap(3, {ZoneShape{}.at(0.2F).steered(0.0F)}),
    };
    laps.push_back(make_lap(4, {ZoneShape{}.at(0.2F).brake(0.5F).steered(0.01F)}));
    // Only is_valid is cleared. Unlike the in-laps and out-laps of the classification test, such a
    // lap still counts in a corner's share and figures, but not in the divisor.
    laps.back().is_valid = false;

    const auto tpl = build_track_template(laps, 0.02F);
    EXPECT_EQ(tpl.valid_lap_count, 3);
    EXPECT_EQ(tpl.lap_count, 4);
    ASSERT_EQ(tpl.corners.size(), 2U);
    // The corners come out in track order: 0.2 is first although the first lap given brakes only
    // near 0.6.
    const auto& first = tpl.corners[0];
    const auto& second = tpl.corners[1];
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(second.index, 1);

    EXPECT_FLOAT_EQ(first.mean_start_dist_pct, 0.2F);
    EXPECT_FLOAT_EQ(first.consistency, 100.0F);  // laps 2, 3 and the invalid lap 4, of 3 valid laps
    EXPECT_FLOAT_EQ(first.max_brake_mean, (0.9F + 0.9F + 0.5F) / 3);
    // The three steering values 0.02, 0.0 and 0.01 average 0.01, too little to count as a turn.
    EXPECT_EQ(first.direction, "straight");
    EXPECT_EQ(first.brake_point_std_dev, 0.0F);

    EXPECT_NEAR(second.mean_start_dist_pct, (0.60 + 0.605 + 0.61) / 3, 1e-6);
    EXPECT_NEAR(second.brake_point_mean, second.mean_start_dist_pct, 1e-7);
    // This is the sample deviation, divided by n - 1: the offsets -0.005, 0 and 0.005 give
    // sqrt(0.00005 / 2) = 0.005. Dividing by n would give about 0.0041. The speeds 20, 22 and 24
    // below give 2 in the same way.
    EXPECT_NEAR(second.brake_point_std_dev, 0.005, 1e-6);
    EXPECT_NEAR(second.mean_end_dist_pct, second.mean_start_dist_pct + 0.01, 1e-6);
    // Laps 1 and 2 of 3 valid laps. Counting zones instead of laps would give 100, because lap 1
    // has two of them here.
    EXPECT_FLOAT_EQ(second.consistency, 200.0F / 3);
    EXPECT_FLOAT_EQ(second.min_speed_mean, 22.0F);
    EXPECT_FLOAT_EQ(second.min_speed_std_dev, 2.0F);
    EXPECT_FLOAT_EQ(second.entry_speed_mean, 44.0F);
    EXPECT_FLOAT_EQ(second.exit_speed_mean, 22.0F * 1.2F);
    EXPECT_FLOAT_EQ(second.yaw_rate_mean, 0.5F);
    EXPECT_TRUE(second.has_rotation);
    EXPECT_EQ(second.direction, "left");
}

// Zones of one corner on both sides of the start/finish line: the template has
// one corner next to the line, and every lap's zone matches it. A plain mean of
// 0.995 and 0.004 would put the corner at mid-lap and match none of them.
TEST(TrackTemplate, CornerOnTheStartFinishLineStaysThere) {
    // The second round adds a corner at 0.5, so the clustering must also join the two ends of the
    // lap when another cluster lies between them.
    for (const bool with_mid_lap_corner : {false, true}) {
        std::vector<LapIntelligenceInput> laps;
        for (std::uint32_t i = 0; i < 10; ++i) {
            std::vector<ZoneShape> zones = {ZoneShape{}.at(i % 2 == 0 ? 0.004F : 0.995F)};
            if (with_mid_lap_corner) zones.push_back(ZoneShape{}.at(0.5F));
            laps.push_back(make_lap(i + 1, zones));
        }
        const auto result = run_session_intelligence(laps, std::nullopt);
        const auto& tpl = result.track_template;
        ASSERT_EQ(tpl.corners.size(), with_mid_lap_corner ? 2U : 1U);
        // The corner at the line may sort first or last, depending on which side its mean falls.
        // The mid-lap corner at exactly 0.5 is not below 0.5, so the last entry is taken when that
        // corner is in front.
        const auto& line = tpl.corners.front().mean_start_dist_pct < 0.5F ? tpl.corners.front() : tpl.corners.back();
        // Seen from the line the starts are 0.004 and -0.005, with a mean of -0.0005, which is
        // 0.9995 of a lap. The ends lie 0.01 later and average 0.0095, already past the line.
        EXPECT_LT(lap_math::circular_distance(line.mean_start_dist_pct, 0.9995), 1e-5) << line.mean_start_dist_pct;
        EXPECT_LT(lap_math::circular_distance(line.brake_point_mean, 0.9995), 1e-5);
        EXPECT_LT(lap_math::circular_distance(line.mean_end_dist_pct, 0.0095), 1e-5);
        // Each of the ten starts is 0.0045 from the mean, so the sample deviation is 0.0045 ×
        // sqrt(10 / 9), about 0.0047.
        EXPECT_NEAR(line.brake_point_std_dev, 0.0047, 1e-4);
        EXPECT_FLOAT_EQ(line.consistency, 100.0F);
        for (const auto& lap : result.laps) {
            EXPECT_EQ(lap.summary.anomaly_zone_count, 0U);
            EXPECT_EQ(lap.zones[0].template_corner_index, line.index);
            EXPECT_EQ(lap.zones[0].classification, "corner");
            ASSERT_TRUE(lap.summary.brake_point_deviation_avg);
            // Measured around the lap each zone is 0.0045 off. A plain difference between 0.004
            // and 0.9995 would be close to a whole lap.
            EXPECT_LT(*lap.summary.brake_point_deviation_avg, 0.005F);
        }
    }
}

TEST(TrackTemplate, EmptyInputs) {
    // No valid lap at all.
    auto laps = session(10, ZoneShape{});
    // Ten laps that all brake at one place still make no corner, as an out-lap is not counted as
    // valid.
    for (auto& lap : laps) lap.is_out_lap = true;
    auto tpl = build_track_template(laps, 0.02F);
    EXPECT_TRUE(tpl.corners.empty());
    EXPECT_EQ(tpl.valid_lap_count, 0);

    // Valid laps but not one zone.
    tpl = build_track_template(session(0, ZoneShape{}), 0.02F);
    EXPECT_TRUE(tpl.corners.empty());
    EXPECT_EQ(tpl.valid_lap_count, 10);

    EXPECT_EQ(build_track_template({}, 0.02F).lap_count, 0);
}

TEST(TrackTemplate, ZonesAtPositionsThatAreNotNumbersDoNotBreakTheOrder) {
    std::vector<LapIntelligenceInput> laps;
    for (std::uint32_t i = 0; i < 5; ++i) {
        // NaN compares false with everything, so sorting with a plain less-than breaks the
        // ordering std::sort requires. The NaN zone comes first in each lap so that it meets the
        // others early.
        laps.push_back(make_lap(i + 1, {ZoneShape{}.at(std::nanf("")), ZoneShape{}.at(0.3F), ZoneShape{}.at(0.7F)}));
    }
    const auto tpl = build_track_template(laps, 0.02F);
    // At least two, not exactly two: the test leaves open whether the NaN zones make a corner of
    // their own, as long as the real positions come first and in order.
    ASSERT_GE(tpl.corners.size(), 2U);
    EXPECT_FLOAT_EQ(tpl.corners[0].mean_start_dist_pct, 0.3F);
    EXPECT_FLOAT_EQ(tpl.corners[1].mean_start_dist_pct, 0.7F);
}

}  // namespace
}  // namespace zv::telemetry
