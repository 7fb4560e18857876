// Per-lap analysis: corners from the steering trace and their zones, the
// straights between them, the lap summary values and the sector times.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synthetic_lap.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/sectors.hpp"

namespace zv::telemetry {
namespace {

using testing::SyntheticLap;

// Runs made-up laps through the per-lap analysis and checks the corners, straights, braking zones,
// summary and sector times that come out. This helper passes no sector boundaries and a lap time
// of 0, so the corner tests depend only on samples, rate and the traction-control flag; the tests
// that need sectors call the full function. Zone choice and sector timing are also tested directly
// with small tables of hand-made input, where each row isolates one rule.
LapAnalysis analyse(const std::vector<LapSample>& samples, double rate = 60.0, bool tc = false) {
    return compute_corner_and_sector_metrics(samples, rate, {}, 0, tc);
}

TEST(Corners, TypicalLapHasItsCornersZonesAndStraights) {
    const auto samples = SyntheticLap::typical();
    const auto a = analyse(samples);

    ASSERT_EQ(a.zones.size(), 3U);
    ASSERT_EQ(a.corners.size(), 4U);
    const float steer[] = {0.35F, 0.3F, 0.12F, 0.45F};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.corners[i].corner_index, i);
        EXPECT_FLOAT_EQ(a.corners[i].peak_steering, steer[i]);
        EXPECT_FALSE(a.corners[i].tc_activation_pct) << "no traction-control channel";
        // Strictly greater, so two neighbouring corners never share a position and there is room
        // for a straight between them.
        if (i > 0) {
            EXPECT_GT(a.corners[i].start_dist_pct, a.corners[i - 1].end_dist_pct);
        }
    }
    // The three braked corners lead from their zones; the flat-out kink has none.
    EXPECT_EQ(a.corners[0].braking_zone_index, 1U);
    // Zone numbers start at 1 while corner_index starts at 0. The last corner therefore leads from
    // zone 3, not 4, as the kink before it uses none.
    EXPECT_EQ(a.corners[1].braking_zone_index, 2U);
    EXPECT_FALSE(a.corners[2].braking_zone_index);
    EXPECT_EQ(a.corners[3].braking_zone_index, 3U);
    EXPECT_FLOAT_EQ(a.corners[3].apex_speed, 22.0F);
    EXPECT_FLOAT_EQ(a.corners[1].exit_speed, 62.0F);
    // 240 steering samples, widened by 4 on either side by the smoothing window.
    EXPECT_NEAR(a.corners[0].duration, 247 / 60.0, 1e-4);

    // Four corners leave five straights: one before, three between and one after. Together they
    // make the nine segments checked below.
    ASSERT_EQ(a.straights.size(), 5U);
    EXPECT_EQ(a.straights.front().start_dist_pct, 0.0F);
    EXPECT_EQ(a.straights.back().end_dist_pct, samples.back().lap_dist_pct);
    EXPECT_FLOAT_EQ(a.straights.back().max_speed, 68.0F);
    for (std::size_t i = 0; i < a.straights.size(); ++i) EXPECT_EQ(a.straights[i].straight_index, i);
    EXPECT_EQ(a.segment_count, 9);

    EXPECT_EQ(a.summary.braking_zone_count, 3U);
    // Samples carry metres per second and the summary kilometres per hour, hence the factor 3.6.
    // The corner and straight speeds above stay in metres per second.
    EXPECT_FLOAT_EQ(a.summary.max_speed_kmh, 72.0F * 3.6F);
    EXPECT_FLOAT_EQ(a.summary.min_speed_kmh, 22.0F * 3.6F);
    EXPECT_FALSE(a.summary.pit_context || a.summary.total_abs_activations);
    for (const auto& z : a.zones) EXPECT_FALSE(z.tc_activation_pct);

    // The same lap with the flag set turns the missing percentages into 0.0. An absent value means
    // not measured, zero means measured and never active.
    const auto with_tc = analyse(samples, 60.0, true);
    EXPECT_TRUE(with_tc.has_tc_channel);
    EXPECT_EQ(with_tc.corners[0].tc_activation_pct, 0.0F);
    EXPECT_EQ(with_tc.zones[0].tc_activation_pct, 0.0F);
}

TEST(Corners, TooFewSamplesForCornersStillGiveZonesSummaryAndSectors) {
    // 60 Hz: the smoothing window is 10 samples, so 19 samples find no corners.
    SyntheticLap lap;
    lap.braking(19.0 / 60.0, 60.0F, 40.0F, 0.8F);
    // Steering of 0.4 exceeds the 0.12 that makes a corner in the typical lap, so it is the sample
    // count that rules corners out here.
    for (auto& s : lap.samples) s.steering_angle = 0.4F;
    const SectorBoundary sectors[] = {{0, 0.0}, {1, 0.5}};
    const auto a = compute_corner_and_sector_metrics(lap.samples, 60.0, sectors, 0, false);
    EXPECT_TRUE(a.corners.empty());
    // No whole-lap straight either, unlike a long lap without steering: below the minimum length
    // the lap is not divided at all.
    EXPECT_TRUE(a.straights.empty());
    EXPECT_EQ(a.segment_count, 0);
    EXPECT_EQ(a.zones.size(), 1U);
    EXPECT_GT(a.summary.avg_speed_kmh, 0.0F);
    // 19/60 s at no more than 60 m/s covers 19 m at most, so the boundary at 0.5 is not reached
    // and only the first sector gets a time.
    EXPECT_EQ(a.sector_times.size(), 1U);

    // Without samples, the boundaries and the lap time of 90000 leave no trace; the
    // traction-control flag is the only input carried into the result.
    const auto empty = compute_corner_and_sector_metrics({}, 60.0, sectors, 90000, true);
    LapAnalysis nothing;
    nothing.has_tc_channel = true;
    EXPECT_EQ(empty, nothing);
}

TEST(Corners, LapWithoutSteeringIsOneStraight) {
    SyntheticLap lap;
    lap.straight(5.0, 50.0F).straight(5.0, 70.0F);
    const auto a = analyse(lap.samples);
    EXPECT_TRUE(a.corners.empty());
    ASSERT_EQ(a.straights.size(), 1U);
    EXPECT_EQ(a.straights[0].start_dist_pct, 0.0F);
    EXPECT_EQ(a.straights[0].end_dist_pct, lap.samples.back().lap_dist_pct);
    EXPECT_FLOAT_EQ(a.straights[0].max_speed, 70.0F);
    // Five seconds at 50 and five at 70 average to 60.
    EXPECT_FLOAT_EQ(a.straights[0].avg_speed, 60.0F);
    // Measured from first to last sample: 600 samples at 60 Hz have 599 steps between them, one
    // short of ten seconds.
    EXPECT_NEAR(a.straights[0].duration, 10.0 - 1 / 60.0, 1e-4);
    EXPECT_EQ(a.segment_count, 1);
}

TEST(Corners, CloseSteeringRunsJoinAndCornersMustRunForward) {
    struct Case {
        const char* what;
        double gap_seconds;
        double start_pct;
        std::size_t corners;
    };
    // The rows differ only in the gap and the starting position. In the last one a corner begins
    // near the end of the lap and finishes after the line, so its start lies beyond its end and it
    // is dropped; the other corner remains.
    const Case cases[] = {
        {"0.4 s apart: one corner", 0.4, 0.0, 1},
        {"1 s apart: two corners", 1.0, 0.0, 2},
        {"a corner across the start/finish line is no lap range", 1.0, 0.975, 1},
    };
    for (const auto& c : cases) {
        SyntheticLap lap(60.0, 4000.0, 0.0, c.start_pct);
        lap.straight(2.0, 40.0F).corner(1.0, 40.0F, 0.3F).straight(c.gap_seconds, 40.0F);
        lap.corner(1.0, 40.0F, 0.3F).straight(2.0, 40.0F);
        EXPECT_EQ(analyse(lap.samples).corners.size(), c.corners) << c.what;
    }
}

TEST(Corners, SteeringCorrectionsCountReversalsBeyondTwoHundredths) {
    // 10 Hz: window 2, shortest corner 3 samples. The corner runs to the last
    // sample, so it never unwinds: in +0.3, out −0.1 (1), small wobbles that do
    // not count or reset, back +0.1 (2), then steady.
    const float trace[] = {0, 0, 0, 0, 0, 0.3F, 0.35F, 0.4F, 0.3F, 0.31F, 0.3F, 0.4F, 0.4F, 0.4F, 0.4F};
    std::vector<LapSample> samples;
    for (std::size_t i = 0; i < std::size(trace); ++i) {
        LapSample s;
        // Steps of 0.1 s match the rate of 10 Hz passed to the analysis.
        s.session_time = 0.1 * static_cast<double>(i);
        s.lap_dist_pct = 0.01F * static_cast<float>(i);
        s.steering_angle = trace[i];
        s.speed = 30.0F;
        samples.push_back(s);
    }
    const auto a = analyse(samples, 10.0);
    ASSERT_EQ(a.corners.size(), 1U);
    // The wobble 0.3, 0.31, 0.3 moves by only 0.01 a step. Counting it would add two reversals and
    // give 4.
    EXPECT_EQ(a.corners[0].steering_corrections, 2);
}

// Sets only the two ends, so the choice of a leading zone is tested on position alone.
BrakingZone zone_between(float start, float end) {
    BrakingZone z;
    z.start_dist_pct = start;
    z.end_dist_pct = end;
    return z;
}

TEST(Corners, LeadingZoneIsTheOneEndingNearestTheCornerStart) {
    struct Case {
        const char* what;
        std::vector<BrakingZone> zones;
        // Counted from 1 by position in the list; empty when no zone leads.
        std::optional<std::uint32_t> lead;
    };
    // Binary fractions, so that equal distances are equal.
    const float c = 0.5F;
    // Zones are compared by the distance of their end from 0.5. In the fourth row the first zone
    // contains the start but ends 0.0625 away, and the second ends 0.015625 away and wins. In the
    // fifth both ends are 0.03125 away and the first is kept. The last row's end is just as near,
    // so only its reversed direction excludes it. In the second row both ends are 0.125 away,
    // which is too far without containing the start.
    const Case cases[] = {
        {"no zones", {}, std::nullopt},
        {"nothing near or containing", {zone_between(0.25F, 0.375F), zone_between(0.5625F, 0.625F)}, std::nullopt},
        {"contains the start", {zone_between(0.25F, 0.375F), zone_between(0.375F, 0.625F)}, 2U},
        {"a later zone ending nearer wins", {zone_between(0.4375F, 0.5625F), zone_between(0.5078125F, 0.515625F)}, 2U},
        {"equal distances keep the earlier", {zone_between(0.4375F, 0.46875F), zone_between(0.515625F, 0.53125F)}, 1U},
        {"a zone that does not run forward is skipped", {zone_between(0.53125F, 0.46875F)}, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(leading_braking_zone(k.zones, c), k.lead) << k.what;
}

TEST(Corners, SummaryValues) {
    std::vector<LapSample> samples(10);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].session_time = static_cast<double>(i);
        samples[i].speed = 10.0F * static_cast<float>(i + 1);
        // Samples 3 and 4 form one excursion and sample 8 another, so three samples off the track
        // count as two.
        samples[i].on_track = !(i == 3 || i == 4 || i == 8);
        samples[i].lat_accel = i == 2 ? -19.62F : 1.0F;
        samples[i].long_accel = i == 5 ? 14.715F : -2.0F;
    }
    samples[0].incident_count = 4;
    samples[9].incident_count = 2;  // lower at the end: no incidents
    samples[1].brake = 0.04F;       // on for neither share nor pressure
    samples[2].brake = 0.08F;       // on for the pressure only
    samples[3].brake = 0.6F;
    samples[4].throttle = 0.8F;
    samples[5].throttle = 0.1F;  // not above 0.1: coasts
    const auto s = analyse(samples).summary;
    EXPECT_FLOAT_EQ(s.avg_speed_kmh, 55.0F * 3.6F);
    EXPECT_FLOAT_EQ(s.max_speed_kmh, 100.0F * 3.6F);
    EXPECT_FLOAT_EQ(s.min_speed_kmh, 10.0F * 3.6F);
    // Averaged over the samples where the brake counts as on, not over the lap: 0.34 from two
    // samples.
    EXPECT_FLOAT_EQ(s.avg_brake_pressure, (0.08F + 0.6F) / 2);
    EXPECT_FLOAT_EQ(s.max_brake_pressure, 0.6F);
    EXPECT_FLOAT_EQ(s.throttle_time_pct, 10.0F);
    EXPECT_FLOAT_EQ(s.brake_time_pct, 10.0F);
    // Eight of ten samples: all but number 3, which brakes, and number 4, which is on the
    // throttle. The light brake values 0.04 and 0.08 count as coasting here.
    EXPECT_FLOAT_EQ(s.coast_time_pct, 80.0F);
    EXPECT_EQ(s.off_tracks, 2U);
    // The count falls from 4 to 2, and the result stops at 0 instead of going negative.
    EXPECT_EQ(s.incidents, 0U);
    // Uses the magnitude: -19.62 divided by 9.81 is 2 g, although the value is negative.
    EXPECT_FLOAT_EQ(s.max_lat_g, 2.0F);
    EXPECT_FLOAT_EQ(s.max_long_g, 1.5F) << "accelerating counts too";
}

TEST(Corners, BadSamplesSpoilOnlyTheirOwnNeighbourhood) {
    const auto clean = analyse(SyntheticLap::typical());
    auto samples = SyntheticLap::typical();
    samples[60].steering_angle = std::numeric_limits<float>::quiet_NaN();  // early on the first straight
    samples[61].steering_angle = std::numeric_limits<float>::infinity();
    // A single NaN carried into the running maximum or minimum could spoil the lap's result, so
    // both must match the clean lap.
    samples[200].speed = std::numeric_limits<float>::quiet_NaN();
    const auto a = analyse(samples);
    EXPECT_EQ(a.corners, clean.corners);
    EXPECT_FLOAT_EQ(a.summary.max_speed_kmh, clean.summary.max_speed_kmh);
    EXPECT_FLOAT_EQ(a.summary.min_speed_kmh, clean.summary.min_speed_kmh);

    // Absurd rates neither crash nor overflow.
    EXPECT_TRUE(analyse(samples, 1e300).corners.empty());
    // Takes a fresh lap, not the damaged samples, because the whole analysis has to equal `clean`.
    EXPECT_EQ(analyse(SyntheticLap::typical(), -1.0), clean) << "a negative rate is 60 Hz";
}

// ---- sector times -------------------------------------------------------------

std::vector<LapSample> path(std::initializer_list<std::pair<double, float>> points) {
    // Fills in time and position only, the two values the sector tests vary.
    std::vector<LapSample> out;
    for (const auto& [t, pct] : points) {
        LapSample s;
        s.session_time = t;
        s.lap_dist_pct = pct;
        out.push_back(s);
    }
    return out;
}

TEST(Sectors, TimesCrossingsAndReconciliation) {
    const SectorBoundary thirds[] = {{0, 0.0}, {1, 0.3}, {2, 0.6}};
    // A crossing is timed at the first sample at or past the boundary, without interpolation: 0.3
    // is passed by the sample at 30 s, giving 30000 ms, where interpolating would give about
    // 29032.
    const auto full = path({{0.0, 0.0F}, {30.0, 0.31F}, {60.0, 0.61F}, {90.0, 0.99F}});
    struct Case {
        const char* what;
        std::vector<LapSample> samples;
        std::vector<SectorBoundary> bounds;
        std::uint32_t lap_ms;
        std::vector<SectorTime> times;
    };
    // Copies a plain array into a vector so that each case owns its boundaries.
    const auto to_vec = [](const auto& a) { return std::vector<SectorBoundary>(std::begin(a), std::end(a)); };
    // The last sector runs to the last sample. With one sector missing, the 100 ms between 50000
    // and 50100 stay unassigned, though a complete lap absorbs 150. The jump from 0.05 to 0.65
    // crosses two boundaries at 5 s, so the sector between them lasts 0 ms. After the wrap, the
    // sample at 31 s ends the last sector at 11000 ms and does not open sector 0 again.
    const Case cases[] = {
        {"measured sum equals the lap", full, to_vec(thirds), 90000, {{0, 30000}, {1, 30000}, {2, 30000}}},
        {"150 ms off: the last sector absorbs it", full, to_vec(thirds), 90150, {{0, 30000}, {1, 30000}, {2, 30150}}},
        {"250 ms off: as measured", full, to_vec(thirds), 90250, {{0, 30000}, {1, 30000}, {2, 30000}}},
        {"boundaries sorted, numbered by position",
         full,
         {{7, 0.6}, {8, 0.0}, {9, 0.3}},
         0,
         {{0, 30000}, {1, 30000}, {2, 30000}}},
        {"a sector never entered: missing, no reconciliation",
         path({{0.0, 0.0F}, {30.0, 0.31F}, {50.0, 0.5F}}),
         to_vec(thirds),
         50100,
         {{0, 30000}, {1, 20000}}},
        {"one step past two boundaries",
         path({{0.0, 0.05F}, {5.0, 0.65F}, {9.0, 0.9F}}),
         to_vec(thirds),
         0,
         {{0, 5000}, {1, 0}, {2, 4000}}},
        {"wrapping 0.95 -> 0.02 crosses the line once",
         path({{0.0, 0.0F}, {20.0, 0.6F}, {30.0, 0.95F}, {31.0, 0.02F}}),
         {{0, 0.0}, {1, 0.5}},
         31000,
         {{0, 20000}, {1, 11000}}},
        {"a boundary that is not a number sorts last and is never reached",
         full,
         {{0, std::nan("")}, {1, 0.0}, {2, 0.5}},
         0,
         {{0, 60000}, {1, 30000}}},
        {"no boundaries", full, {}, 90000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_sector_times(c.samples, c.bounds, c.lap_ms), c.times) << c.what;
}

}  // namespace
}  // namespace zv::telemetry
