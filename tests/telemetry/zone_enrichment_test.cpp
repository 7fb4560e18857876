// Zone enrichment: matching zones to the template, the four phases, the events
// inside a zone, and the summary values that need the enriched zones.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "session_fixtures.hpp"
#include "telemetry/braking_zones.hpp"
#include "telemetry/zone_enrichment.hpp"

namespace zv::telemetry {
namespace {

using testing::make_lap;
using testing::ZoneShape;

// A zone at 10 Hz between a lead-in and a lead-out sample without brake:
// sample i lies at 0.3 + 0.002 i of the lap and 10 + 0.1 i s. Channels left
// empty stay at their defaults.
struct Trace {
    // The length of this list sets the length of the zone. The other channels may be shorter and
    // then fill only its first samples.
    std::vector<float> brake;
    std::vector<float> yaw = {};
    std::vector<float> throttle = {};
    std::vector<float> speed = {};
};

std::vector<LapSample> zone_samples(const Trace& t) {
    const std::size_t m = t.brake.size();
    // Two more than the trace, for the samples without brake on either side that let the detection
    // see the zone begin and end.
    std::vector<LapSample> out(m + 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        LapSample& s = out[i];
        s.session_time = 10.0 + 0.1 * static_cast<double>(i);
        s.lap_dist_pct = 0.3F + 0.002F * static_cast<float>(i);
        // A steady speed and gear on the track, so that no gear change or off-track event appears
        // unless a test sets one.
        s.speed = 40.0F;
        s.gear = 3;
        s.on_track = true;
        if (i == 0 || i == m + 1) continue;
        // Position p of the trace is sample p + 1, because sample 0 is the lead-in. The tests
        // below index the samples by this rule.
        const std::size_t p = i - 1;
        s.brake = t.brake[p];
        if (p < t.yaw.size()) s.yaw_rate = t.yaw[p];
        if (p < t.throttle.size()) s.throttle = t.throttle[p];
        if (p < t.speed.size()) s.speed = t.speed[p];
    }
    return out;
}

// The lap of one traced zone, detected as the per-lap analysis would.
LapIntelligenceInput traced_lap(const std::vector<LapSample>& samples) {
    LapIntelligenceInput lap;
    lap.samples = samples;
    lap.analysis.zones = detect_braking_zones(samples, 10.0);
    lap.is_valid = true;
    return lap;
}

// Phases, events and most summary totals come from the lap alone, so the tests for those pass this
// empty template.
TrackTemplate no_template() { return {}; }

// The three split points of a zone (strongest brake, rotation, throttle pick-up) must lie in that
// order, each after the one before. The table has one row for the plain case and one for each way
// a point has to be moved or replaced.
TEST(ZoneEnrichment, PhasesFollowPeakRotationAndThrottlePickUp) {
    struct Case {
        const char* what;
        Trace trace;
        // Positions in the trace, not sample numbers. In the third row the peak is 2 and the last
        // position 9, so a third of the way on is 2 + 7 / 3 = 4 in whole numbers. The throttle at
        // 3 lies before that and is passed over, which makes the pick-up 8.
        std::size_t peak, rotation, pick_up;
    };
    const Case cases[] = {
        {"rotation at the strongest yaw, pick-up at the throttle",
         {{0.3F, 0.8F, 0.9F, 0.7F, 0.5F, 0.4F, 0.3F, 0.2F, 0.1F, 0.06F},
          {0, 0, 0, 0.02F, 0.1F, 0.4F, 0.3F, 0.1F, 0, 0},
          {0, 0, 0, 0, 0, 0, 0, 0.3F, 0.5F, 0.6F}},
         2,
         5,
         7},
        {"peak first is moved on; without yaw the slowest sample; no throttle: the end",
         {{0.9F, 0.8F, 0.7F, 0.6F, 0.5F, 0.4F}, {}, {}, {50, 45, 40, 35, 36, 37}},
         1,
         3,
         5},
        {"slowest at the peak: a third of the way on",
         {{0.5F, 0.6F, 0.9F, 0.6F, 0.5F, 0.4F, 0.3F, 0.2F, 0.1F, 0.1F},
          {},
          {0, 0, 0, 0.5F, 0, 0, 0, 0, 0.5F, 0.5F},
          {60, 55, 30, 32, 34, 36, 38, 40, 42, 44}},
         2,
         4,
         8},
        {"throttle already at the rotation point: pick-up one later",
         {{0.5F, 0.9F, 0.6F, 0.4F, 0.3F, 0.2F}, {0, 0, 0.1F, 0.3F, 0.1F, 0}, {0, 0, 0, 0.5F, 0.5F, 0.5F}},
         1,
         3,
         4},
    };
    for (const auto& c : cases) {
        const auto samples = zone_samples(c.trace);
        // Not const: enrich_lap writes the phases and events into the zones of the lap it is
        // given, and the checks below read them there.
        auto lap = traced_lap(samples);
        ASSERT_EQ(lap.analysis.zones.size(), 1U) << c.what;
        const auto enriched = enrich_lap(lap, no_template());
        ASSERT_TRUE(lap.analysis.zones[0].phases) << c.what;
        EXPECT_EQ(enriched.zones, lap.analysis.zones) << "the result carries the enriched zones";

        const std::size_t last = c.trace.brake.size() - 1;
        // Adds 1 to skip the lead-in sample and counts 100 ms for each step. In the first row the
        // attack runs from 0 to 2, that is from samples[1] to samples[3] and 200 ms long.
        const auto at = [&](std::size_t from, std::size_t to) {
            return BrakingZonePhaseInfo{samples[from + 1].lap_dist_pct, samples[to + 1].lap_dist_pct,
                                        static_cast<std::uint32_t>((to - from) * 100)};
        };
        const auto& p = *lap.analysis.zones[0].phases;
        // Each phase ends on the sample where the next one starts, so the four durations add up to
        // the whole zone without a gap: 200 + 300 + 200 + 200 = 900 ms in the first row.
        EXPECT_EQ(p.attack, at(0, c.peak)) << c.what;
        EXPECT_EQ(p.trail, at(c.peak, c.rotation)) << c.what;
        EXPECT_EQ(p.rotation, at(c.rotation, c.pick_up)) << c.what;
        EXPECT_EQ(p.exit, at(c.pick_up, last)) << c.what;
    }
}

TEST(ZoneEnrichment, EventsInsideAZone) {
    // The zone covers samples 1 to 6. Sample 7, the lead-out, is back in gear 3, and that change
    // must not be reported because it lies outside the zone.
    auto samples = zone_samples({{0.9F, 0.9F, 0.8F, 0.7F, 0.6F, 0.5F}});
    samples[1].abs_active = true;  // already on at the zone's first sample: no event
    samples[2].abs_active = false;
    samples[3].abs_active = true;  // on again, and a gear change in the same sample
    samples[3].gear = 2;
    samples[4].gear = 2;
    samples[4].tc_active = true;
    // Only leaving the track is an event. The return in sample 6 adds none.
    samples[5].on_track = false;
    samples[5].gear = 0;  // into neutral: no gear change
    samples[6].gear = 1;  // out of neutral: none either
    auto lap = traced_lap(samples);
    enrich_lap(lap, no_template());
    const auto& events = lap.analysis.zones.at(0).events;
    ASSERT_TRUE(events);
    // Offsets count from the zone's first sample, so samples[3] is at 200 ms. The comparison also
    // fixes the order: by time, and within one sample the ABS before the gear change. Only the
    // gear change carries a value, the new gear.
    const std::vector<BrakingZoneEvent> expected = {
        {"abs_activation", samples[3].lap_dist_pct, 200, std::nullopt},
        {"gear_change", samples[3].lap_dist_pct, 200, 2.0F},
        {"tc_activation", samples[4].lap_dist_pct, 300, std::nullopt},
        {"off_track", samples[5].lap_dist_pct, 400, std::nullopt},
    };
    EXPECT_EQ(*events, expected);

    // Three samples: events still, no phases.
    auto short_samples = zone_samples({{0.9F, 0.8F, 0.7F}});
    short_samples[2].abs_active = true;
    auto short_lap = traced_lap(short_samples);
    enrich_lap(short_lap, no_template());
    const auto& z = short_lap.analysis.zones.at(0);
    EXPECT_FALSE(z.phases);
    ASSERT_TRUE(z.events);
    EXPECT_EQ(z.events->size(), 1U);

    // Nothing happening: events stay absent.
    const auto quiet_samples = zone_samples({{0.9F, 0.8F, 0.7F, 0.6F}});
    auto quiet = traced_lap(quiet_samples);
    enrich_lap(quiet, no_template());
    EXPECT_FALSE(quiet.analysis.zones.at(0).events);
}

TEST(ZoneEnrichment, AZoneNotFoundInTheSamplesDoesNotStopTheNextOne) {
    const auto samples = zone_samples({{0.9F, 0.8F, 0.7F, 0.6F, 0.5F}});
    auto lap = traced_lap(samples);
    // A copy of the real zone moved to 0.9, while the samples reach only from 0.3 to about 0.312.
    BrakingZone elsewhere = lap.analysis.zones.at(0);
    elsewhere.start_dist_pct = 0.9F;
    elsewhere.end_dist_pct = 0.95F;
    // It must come first: if the failed search used up the samples, the real zone after it would
    // end without phases.
    lap.analysis.zones.insert(lap.analysis.zones.begin(), elsewhere);
    enrich_lap(lap, no_template());
    EXPECT_FALSE(lap.analysis.zones[0].phases);
    EXPECT_TRUE(lap.analysis.zones[1].phases);
}

TrackTemplate two_corner_template() {
    TrackTemplate tpl;
    tpl.epsilon = 0.01F;  // matching still reaches 1.5 × 0.02
    // Zones are classified only when the template has valid laps, so this must not stay at its
    // default.
    tpl.valid_lap_count = 4;
    for (const float at : {0.2F, 0.6F}) {
        TemplateCorner c;
        c.classification = at < 0.5F ? "corner" : "defensive";
        c.brake_point_mean = at;
        c.min_speed_mean = 30.0F;
        c.index = static_cast<std::uint16_t>(tpl.corners.size());
        tpl.corners.push_back(c);
    }
    return tpl;
}

TEST(ZoneEnrichment, ZonesMatchTemplateCornersOrAreAnomalies) {
    // The distances to the nearest corner are 0.01, 0.2 and 0.029. The last is within the reach of
    // 0.03 but would miss with 1.5 times the template's own 0.01.
    auto lap = make_lap(
        1, {ZoneShape{}.at(0.21F).slowest(33.0F), ZoneShape{}.at(0.4F), ZoneShape{}.at(0.629F).slowest(29.0F)});
    const auto enriched = enrich_lap(lap, two_corner_template());
    const auto& z = enriched.zones;
    EXPECT_EQ(z[0].classification, "corner");
    EXPECT_EQ(z[0].template_corner_index, 0);
    EXPECT_EQ(z[1].classification, "anomaly");
    EXPECT_FALSE(z[1].template_corner_index);
    EXPECT_EQ(z[2].classification, "defensive");
    EXPECT_EQ(z[2].template_corner_index, 1);
    EXPECT_EQ(enriched.summary.anomaly_zone_count, 1U);
    // Counted from 1: the anomaly is z[1], reported as zone 2.
    EXPECT_EQ(enriched.summary.anomaly_zone_indices, std::vector<std::uint32_t>{2});
    EXPECT_NEAR(*enriched.summary.brake_point_deviation_avg, (0.01 + 0.029) / 2, 1e-6);
    // The mean of absolute differences: 33 is 3 above the corner's 30 and 29 is 1 below, which
    // gives 2. With signs it would be 1. The anomaly has no corner to compare with and is left out
    // of both averages.
    EXPECT_FLOAT_EQ(*enriched.summary.min_speed_deviation_avg, 2.0F);

    // A template with valid laps but no corners: everything is an anomaly.
    TrackTemplate bare;
    bare.valid_lap_count = 3;
    auto again = make_lap(1, {ZoneShape{}});
    EXPECT_EQ(enrich_lap(again, bare).zones[0].classification, "anomaly");

    // No valid laps: zones stay unclassified and the count absent.
    auto untouched = make_lap(1, {ZoneShape{}});
    const auto plain = enrich_lap(untouched, no_template());
    EXPECT_FALSE(plain.zones[0].classification);
    EXPECT_FALSE(plain.summary.anomaly_zone_count || plain.summary.anomaly_zone_indices);
    EXPECT_FALSE(plain.summary.brake_point_deviation_avg);
}

TEST(ZoneEnrichment, SummaryTotals) {
    std::vector<LapSample> samples(8);
    // Two activations: at positions 2 and 5, where the value goes from false to true. Being on at
    // position 0 does not count, as no change to it was seen.
    const bool aid[] = {true, false, true, true, false, true, false, false};
    const int gears[] = {0, 3, 3, 0, 4, 4, -1, 5};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].abs_active = aid[i];
        samples[i].tc_active = aid[i];
        samples[i].gear = gears[i];
    }
    // Only the last sample has a fuel level, so the level at the end is known and the one at the
    // start stays absent.
    samples.back().fuel_level = 12.5F;

    auto lap = make_lap(1, {ZoneShape{}, ZoneShape{}, ZoneShape{}});
    lap.samples = samples;
    // A reference into the lap, so the changes made through it below are seen by each later
    // enrich_lap call.
    auto& z = lap.analysis.zones;
    z[0].initial_brake_dist_pct = 0.01F;
    z[0].trail_brake_dist_pct = 0.03F;  // 75
    z[1].trail_brake_dist_pct = 0.02F;  // 100; zone 3 has neither and is left out
    z[0].brake_application_rate = 4.0F;
    z[2].brake_application_rate = 8.0F;

    auto s = enrich_lap(lap, no_template()).summary;
    EXPECT_FLOAT_EQ(*s.avg_trail_brake_score, 87.5F);
    // The mean of 4 and 8. The zone without a rate is left out, not counted as 0.
    EXPECT_FLOAT_EQ(*s.avg_brake_application_rate, 6.0F);
    EXPECT_EQ(s.total_abs_activations, 2U);
    EXPECT_FALSE(s.total_tc_activations) << "no traction-control channel";
    EXPECT_EQ(s.total_gear_changes, 2U) << "3 -> 4 -> 5; neutral and reverse ignored";
    EXPECT_FALSE(s.fuel_at_start);
    EXPECT_EQ(s.fuel_at_end, 12.5F);
    EXPECT_FALSE(s.total_overlap_ms || s.total_zone_coast_ms);

    // The samples are unchanged. Only the flag decides whether the same two activations are
    // reported or left absent.
    lap.analysis.has_tc_channel = true;
    EXPECT_EQ(enrich_lap(lap, no_template()).summary.total_tc_activations, 2U);

    // Overlap and coast totals from the unrounded seconds, or from the stored
    // milliseconds when the zones were read back without seconds.
    struct Case {
        const char* what;
        std::optional<std::uint32_t> ms[2];
        double seconds[2];
        std::optional<std::uint32_t> total;
    };
    // In the third row adding the seconds alone would lose the stored zone and give 120. In the
    // fourth, the 5 s belong to a zone without a millisecond value and are ignored, and 0.0794 s
    // rounds to 79, which shows that the seconds were used and not the stored 80.
    const Case cases[] = {
        {"fresh zones sum their seconds", {120U, 80U}, {0.1204, 0.0794}, 200U},
        {"stored zones sum their milliseconds", {120U, 80U}, {0.0, 0.0}, 200U},
        {"one stored zone is enough to sum milliseconds", {120U, 80U}, {0.1204, 0.0}, 200U},
        {"only zones with a value count", {std::nullopt, 80U}, {5.0, 0.0794}, 79U},
        {"zero is left out", {0U, 0U}, {0.0, 0.0}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The third zone never gets a value, so it must not affect the totals. The same lap is
        // enriched again for each row, so the totals have to be computed afresh and not added to
        // the previous ones.
        for (std::size_t i = 0; i < 2; ++i) {
            z[i].overlap_duration_ms = c.ms[i];
            z[i].overlap_seconds = c.seconds[i];
            z[i].coast_duration_ms = c.ms[i];
            z[i].coast_seconds = c.seconds[i];
        }
        s = enrich_lap(lap, no_template()).summary;
        EXPECT_EQ(s.total_overlap_ms, c.total) << c.what;
        EXPECT_EQ(s.total_zone_coast_ms, c.total) << c.what;
    }
}

}  // namespace
}  // namespace zv::telemetry
