// Braking-zone detection: which brake runs become zones, and every figure
// measured on a zone.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synthetic_lap.hpp"
#include "telemetry/braking_zones.hpp"

namespace zv::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One sample per brake value, `rate` samples a second, 0.001 of a lap apart.
std::vector<LapSample> brake_trace(const std::vector<float>& brakes, double rate = 10.0) {
    // Sample 3 at 10 Hz lies at 0.3 s and 0.103 of the lap. Channels not set here keep their
    // defaults, and tests overwrite what they need.
    std::vector<LapSample> out;
    for (std::size_t i = 0; i < brakes.size(); ++i) {
        LapSample s;
        s.session_time = static_cast<double>(i) / rate;
        s.lap_dist_pct = 0.1F + 0.001F * static_cast<float>(i);
        s.brake = brakes[i];
        s.speed = 50.0F;
        s.gear = 3;
        out.push_back(s);
    }
    return out;
}

std::vector<float> pattern(std::initializer_list<std::pair<std::size_t, float>> runs) {
    std::vector<float> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
    return out;
}

// Brake counts as on strictly above 0.05, and a not-a-number value fails that comparison. The
// distance between runs goes from the last sample of one to the first of the next: with four off
// samples between 3 and 8 it is 8 - 3 = 5. Joining comes before the length check, which is why
// runs 0-1 and 4-4, each too short, survive as 0-4.
TEST(BrakeRuns, JoinsCloseRunsAndDropsShortOnes) {
    // At 10 Hz runs up to 5 samples apart join, and a zone needs last − first >= 2.
    struct Case {
        const char* what;
        std::vector<float> brakes;
        // First and last sample index of each run, both inclusive.
        std::vector<SampleRange> runs;
    };
    const Case cases[] = {
        {"no samples", {}, {}},
        {"never above 0.05", pattern({{20, 0.05F}}), {}},
        {"two samples span one step: too short", pattern({{3, 0.0F}, {2, 0.8F}, {5, 0.0F}}), {}},
        {"three samples are enough", pattern({{3, 0.0F}, {3, 0.8F}, {5, 0.0F}}), {{3, 5}}},
        {"run open at the end", pattern({{2, 0.0F}, {4, 0.6F}}), {{2, 5}}},
        {"gap of 5 joins", pattern({{4, 0.5F}, {4, 0.0F}, {4, 0.5F}}), {{0, 11}}},
        {"gap of 6 does not", pattern({{4, 0.5F}, {5, 0.0F}, {4, 0.5F}}), {{0, 3}, {9, 12}}},
        {"two short runs joined make one zone", pattern({{2, 0.5F}, {2, 0.0F}, {1, 0.5F}}), {{0, 4}}},
        {"not-a-number brake is off", pattern({{3, 0.5F}, {6, kNaN}, {3, 0.5F}}), {{0, 2}, {9, 11}}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_brake_runs(brake_trace(c.brakes), 10.0), c.runs) << c.what;
}

// The limits scale with the rate: half a second to join and a fifth to count, so 5 and 2 samples
// at 10 Hz become 30 and 12 at 60 Hz.
TEST(BrakeRuns, RateThatIsNotPositiveAndFiniteMeansSixtyHertz) {
    // At 60 Hz: join gap 30, shortest 12. Two 13-sample runs 30 apart join.
    const auto samples = brake_trace(pattern({{13, 0.7F}, {29, 0.0F}, {13, 0.7F}, {40, 0.0F}, {12, 0.7F}}), 60.0);
    // Runs 0-12 and 42-54 join. The third, 95-106, starts 41 after them and spans only 11 steps,
    // so it is dropped.
    const std::vector<SampleRange> expected = {{0, 54}};
    EXPECT_EQ(find_brake_runs(samples, 60.0), expected);
    for (const double rate : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(find_brake_runs(samples, rate), expected) << rate;
    }
    // An absurd but finite rate asks for runs longer than any lap: nothing, and no overflow.
    EXPECT_TRUE(find_brake_runs(samples, 1e300).empty());
}

// A hand-made zone at 10 Hz with every figure known.
std::vector<LapSample> measured_zone() {
    struct Row {
        float brake, throttle, speed, yaw, steer, lat, lng;
        int gear;
        bool abs, tc;
    };
    const Row rows[] = {
        {0.0F, 1.0F, 80.0F, 0.0F, 0.0F, 1.0F, 2.0F, 5, false, false},       // before the zone
        {0.2F, 0.5F, 80.0F, 0.0F, 0.01F, 1.0F, -5.0F, 5, false, false},     // 1 first: overlap
        {0.9F, 0.0F, 70.0F, 0.02F, 0.02F, 2.0F, -20.0F, 4, true, false},    // 2 peak
        {0.9F, 0.0F, 60.0F, 0.04F, 0.05F, -3.0F, -18.0F, 4, true, true},    // 3 later peak
        {0.5F, 0.0F, 50.0F, 0.30F, 0.20F, 5.0F, -10.0F, 3, false, false},   // 4 split (last >= 0.3)
        {0.2F, 0.0F, 45.0F, -0.60F, -0.30F, 9.81F, -4.0F, 3, false, true},  // 5 rotation (|yaw| 0.6, ties later)
        {0.08F, 0.0F, 40.0F, 0.60F, 0.25F, 8.0F, 0.5F, 2, false, false},    // 6 later equal yaw: the MRP; coasts
        {0.06F, 0.2F, 42.0F, 0.10F, 0.10F, 6.0F, 1.0F, 2, false, false},    // 7 last: overlap, trail
        {0.0F, 1.0F, 45.0F, 0.0F, 0.0F, 0.0F, 3.0F, 2, false, false},       // after
    };
    std::vector<LapSample> out;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        LapSample s;
        // Steps of 0.1 s and 0.002 of a lap keep the expected figures simple: samples 1 to 7 last
        // 0.6 s and cover 0.012 of the lap.
        s.session_time = 100.0 + 0.1 * static_cast<double>(i);
        s.lap_dist_pct = 0.5F + 0.002F * static_cast<float>(i);
        s.brake = r.brake;
        s.throttle = r.throttle;
        s.speed = r.speed;
        s.yaw_rate = r.yaw;
        s.steering_angle = r.steer;
        s.lat_accel = r.lat;
        s.long_accel = r.lng;
        s.gear = r.gear;
        s.abs_active = r.abs;
        s.tc_active = r.tc;
        out.push_back(s);
    }
    return out;
}

TEST(BrakingZones, MeasuresEveryFigureOfAZone) {
    const auto samples = measured_zone();
    const auto zones = detect_braking_zones(samples, 10.0);
    ASSERT_EQ(zones.size(), 1U);
    const BrakingZone& z = zones[0];
    const auto pct = [&](std::size_t i) { return samples[i].lap_dist_pct; };

    EXPECT_EQ(z.zone_number, 1U);
    EXPECT_EQ(z.start_dist_pct, pct(1));
    EXPECT_EQ(z.end_dist_pct, pct(7));
    EXPECT_EQ(z.entry_speed, 80.0F);
    EXPECT_EQ(z.exit_speed, 42.0F);
    EXPECT_EQ(z.min_speed, 40.0F);
    EXPECT_FLOAT_EQ(z.duration, 0.6F);
    EXPECT_EQ(z.max_brake, 0.9F);
    EXPECT_EQ(z.peak_brake_dist_pct, pct(3)) << "the later of equal peaks";

    // The split is the last sample with brake at 0.3 or more, sample 4. It belongs to the initial
    // part for the averages, 1 to 4 against 5 to 7, while the trail distance is measured from the
    // split itself.
    EXPECT_FLOAT_EQ(z.initial_brake_dist_pct, pct(4) - pct(1));
    EXPECT_FLOAT_EQ(z.trail_brake_dist_pct, pct(7) - pct(4));
    EXPECT_FLOAT_EQ(z.avg_initial_brake, (0.2F + 0.9F + 0.9F + 0.5F) / 4);
    EXPECT_FLOAT_EQ(z.avg_trail_brake, (0.2F + 0.08F + 0.06F) / 3);

    // Samples 5 and 6 tie at 0.6 in size; the later wins, and the other mrp figures are read from
    // sample 6 too.
    EXPECT_EQ(z.mrp_dist_pct, pct(6)) << "the later of equal yaw rates";
    EXPECT_FLOAT_EQ(z.mrp_yaw_rate, 0.6F);
    EXPECT_EQ(z.mrp_speed, 40.0F);
    EXPECT_EQ(z.mrp_brake, 0.08F);
    EXPECT_EQ(z.mrp_throttle, 0.0F);
    EXPECT_EQ(z.steering_at_mrp, 0.25F);

    // Only samples with negative long_accel count: 57 / 5 = 11.4. Samples 6 and 7 are positive and
    // stay out of the divisor.
    EXPECT_FLOAT_EQ(z.decel_rate_avg, (5.0F + 20.0F + 18.0F + 10.0F + 4.0F) / 5);
    EXPECT_EQ(z.decel_rate_peak, 20.0F);
    EXPECT_FLOAT_EQ(z.peak_lat_g, 1.0F);
    EXPECT_FLOAT_EQ(z.peak_long_g, 20.0F / 9.81F);
    // Taken by size, from -0.30 at sample 5.
    EXPECT_EQ(z.peak_steering, 0.3F);

    // The ABS and TC figures are percentages of the zone's 7 samples, about 28.6, while
    // overlap_pct and coast_pct below are fractions from 0 to 1.
    EXPECT_FLOAT_EQ(z.abs_activation_pct, 2.0F / 7 * 100);
    ASSERT_TRUE(z.tc_activation_pct);
    EXPECT_FLOAT_EQ(*z.tc_activation_pct, 2.0F / 7 * 100);
    EXPECT_EQ(z.gear_at_entry, 5);
    EXPECT_EQ(z.gear_at_exit, 2);
    // Gears run 5, 4, 4, 3, 3, 2, 2 inside the zone.
    EXPECT_EQ(z.gear_changes, 3);

    ASSERT_TRUE(z.brake_application_rate);
    EXPECT_FLOAT_EQ(*z.brake_application_rate, 7.0F);  // 0.2 -> 0.9 in 0.1 s

    // Samples 1 and 7 overlap; 7 does not coast (throttle 0.2), sample 6 does.
    ASSERT_TRUE(z.overlap_pct && z.overlap_duration_ms);
    EXPECT_FLOAT_EQ(*z.overlap_pct, 2.0F / 7);
    // Each sample adds the 0.1 s since the one before; sample 1, the first of the zone, uses the
    // step to the next one.
    EXPECT_EQ(*z.overlap_duration_ms, 200U);
    EXPECT_NEAR(z.overlap_seconds, 0.2, 1e-9);
    ASSERT_TRUE(z.coast_pct && z.coast_duration_ms);
    EXPECT_FLOAT_EQ(*z.coast_pct, 1.0F / 7);
    EXPECT_EQ(*z.coast_duration_ms, 100U);

    // Detection alone does not fill these.
    EXPECT_FALSE(z.classification || z.template_corner_index || z.phases || z.events);
}

TEST(BrakingZones, SplitAndRotationFallbacks) {
    // Never reaches 0.3: all trail. No yaw: the first slowest sample.
    auto light = brake_trace({0.0F, 0.2F, 0.25F, 0.2F, 0.1F, 0.0F});
    // Samples 2 and 3 tie for slowest and the earlier is taken, the opposite of the tie rule for
    // yaw.
    light[2].speed = 30.0F;
    light[3].speed = 30.0F;
    auto z = detect_braking_zones(light, 10.0).at(0);
    // With no split the initial part is empty and its average is 0, not a division by zero; the
    // trail covers the whole zone, samples 1 to 4.
    EXPECT_EQ(z.initial_brake_dist_pct, 0.0F);
    EXPECT_EQ(z.avg_initial_brake, 0.0F);
    EXPECT_FLOAT_EQ(z.trail_brake_dist_pct, light[4].lap_dist_pct - light[1].lap_dist_pct);
    EXPECT_FLOAT_EQ(z.avg_trail_brake, (0.2F + 0.25F + 0.2F + 0.1F) / 4);
    EXPECT_EQ(z.mrp_dist_pct, light[2].lap_dist_pct);

    // The last sample is the split: no trail.
    z = detect_braking_zones(brake_trace({0.0F, 0.1F, 0.2F, 0.8F}), 10.0).at(0);
    // Zone 1 to 3 splits at 3, so the trail has no length and no samples, and its average is again
    // 0.
    EXPECT_EQ(z.trail_brake_dist_pct, 0.0F);
    EXPECT_EQ(z.avg_trail_brake, 0.0F);
    EXPECT_FLOAT_EQ(z.avg_initial_brake, (0.1F + 0.2F + 0.8F) / 3);
}

// An optional figure stays empty when its event never occurred, which a reader can tell from a
// measured zero; overlap_seconds is a plain number and gives 0.
TEST(BrakingZones, OptionalFiguresOnlyWhenTheyHappened) {
    // Brake firmly on, throttle never used: no overlap; brake never below 0.1: no coast.
    const auto firm = detect_braking_zones(brake_trace(pattern({{6, 0.8F}})), 10.0).at(0);
    EXPECT_FALSE(firm.overlap_pct || firm.overlap_duration_ms || firm.coast_pct || firm.coast_duration_ms);
    EXPECT_EQ(firm.overlap_seconds, 0.0);
    EXPECT_FALSE(firm.brake_application_rate) << "the brake never rose inside the zone";

    // 300 gear changes are counted as 255.
    auto busy = brake_trace(pattern({{400, 0.8F}}), 10.0);
    // Gears alternate between 2 and 3 up to sample 300 and then hold 3, so the changes run well
    // past 255, where the count stops instead of wrapping.
    for (std::size_t i = 0; i < busy.size(); ++i) busy[i].gear = i < 301 ? static_cast<int>(2 + i % 2) : 3;
    EXPECT_EQ(detect_braking_zones(busy, 10.0).at(0).gear_changes, 255);
}

// The zone is samples 1 to 4, stamped 0.1, 0.1, -0.9 and -0.5 s. Negative steps count as zero in
// the sums, so the overlap comes to 0.4 s, while the duration is -0.5 - 0.1 = -0.6.
TEST(BrakingZones, TimeThatStandsStillOrRunsBackAddsNothing) {
    auto samples = brake_trace({0.0F, 0.2F, 0.6F, 0.9F, 0.3F, 0.0F});
    for (auto& s : samples) s.throttle = 0.5F;                // every zone sample overlaps
    samples[2].session_time = samples[1].session_time;        // equal stamps: skipped by the rate
    samples[3].session_time = samples[1].session_time - 1.0;  // backwards: no step
    samples[4].session_time = samples[1].session_time - 0.6;  // forward again by 0.4 s
    const auto z = detect_braking_zones(samples, 10.0).at(0);
    // Steps: first 0 (its forward step is 0), then 0, 0 (negative), 0.4.
    EXPECT_NEAR(z.overlap_seconds, samples[4].session_time - samples[3].session_time, 1e-9);
    EXPECT_FALSE(z.brake_application_rate) << "the only rises had no positive time step";
    EXPECT_LT(z.duration, 0.0F) << "the duration stays the plain difference";
}

TEST(BrakingZones, NotANumberChannelsNeitherCrashNorVary) {
    auto samples = testing::SyntheticLap::typical();
    // Every 37th sample is damaged, but its brake and position are left alone, so the three zones
    // are still found.
    for (std::size_t i = 0; i < samples.size(); i += 37) {
        samples[i].speed = kNaN;
        samples[i].yaw_rate = kNaN;
        samples[i].long_accel = std::numeric_limits<float>::infinity();
        samples[i].session_time = std::nan("");
    }
    const auto a = detect_braking_zones(samples, 60.0);
    const auto b = detect_braking_zones(samples, 60.0);
    ASSERT_EQ(a.size(), 3U);
    // Compared as text because a not-a-number figure would never equal itself.
    EXPECT_EQ(braking_zones_to_text(a), braking_zones_to_text(b));
    for (const auto& z : a) {
        EXPECT_FALSE(std::isnan(z.min_speed)) << "one bad sample does not hide the slowest";
        EXPECT_FALSE(std::isnan(z.mrp_speed));
    }
}

}  // namespace
}  // namespace zv::telemetry
