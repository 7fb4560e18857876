// Session intelligence end to end on generated laps: template, enrichment and
// stints together, and byte-identical results from the same input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synthetic_lap.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/session_intelligence.hpp"

namespace zv::telemetry {
namespace {

using testing::SyntheticLap;

// Six laps of the typical lap: an out-lap and two more, a 60 s stop, three more.
struct Session {
    // Runs parallel to analyses: entry i of both belongs to lap i + 1, and inputs() pairs them by
    // index.
    std::vector<std::vector<LapSample>> samples;
    std::vector<LapAnalysis> analyses;

    Session() {
        double t = 1000.0;
        for (int i = 0; i < 6; ++i) {
            // Comes before lap 4 is generated, so the pause lies between laps 3 and 4. It exceeds
            // the 45 s at which stints split, which gives the stints {1, 2, 3} and {4, 5, 6}.
            if (i == 3) t += 60.0;
            samples.push_back(SyntheticLap::typical(60.0, t));
            // The next lap starts a sixtieth of a second after this lap's last sample, so apart
            // from the stop the laps follow on without a gap.
            t = samples.back().back().session_time + 1.0 / 60.0;
            analyses.push_back(compute_corner_and_sector_metrics(samples.back(), 60.0, {}, 84300, false));
        }
    }

    // Builds a new set on each call. run_session_intelligence writes its results into the laps it
    // is given, so a second run needs laps that have not been through the first.
    std::vector<LapIntelligenceInput> inputs() const {
        std::vector<LapIntelligenceInput> laps;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            LapIntelligenceInput lap;
            lap.analysis = analyses[i];
            lap.samples = samples[i];
            lap.start_time = samples[i].front().session_time;
            lap.end_time = samples[i].back().session_time;
            lap.lap_number = static_cast<std::uint32_t>(i + 1);
            // Times rise by 100 ms per lap, from 84300 to 84800, so a best time tells which lap it
            // came from.
            lap.lap_time_ms = 84300 + static_cast<std::uint32_t>(i) * 100;
            lap.is_valid = true;
            lap.is_out_lap = i == 0;
            lap.sim_clean = 1;
            laps.push_back(std::move(lap));
        }
        return laps;
    }
};

// Joins the text forms of zones, lap summaries and stint summaries for one comparison. The track
// template is not part of it and has to be compared separately.
std::string texts(const DerivedIntelligence& d) {
    std::string out;
    for (const auto& lap : d.laps) out += braking_zones_to_text(lap.zones) + lap_summary_to_text(lap.summary);
    for (const auto& s : d.stint_summaries) out += serialize_stint_summary(s);
    return out;
}

TEST(SessionIntelligence, GeneratedSessionEndToEnd) {
    const Session session;
    auto laps = session.inputs();
    const auto result = run_session_intelligence(laps, 5.1);

    const auto& tpl = result.track_template;
    EXPECT_EQ(tpl.lap_count, 6);
    // Lap 1 is flagged valid but is an out-lap, so five of the six laps count for the template.
    EXPECT_EQ(tpl.valid_lap_count, 5);
    // The 5.1 passed in enters as 5100, so epsilon is 100 / 5100, about 0.0196 of a lap.
    EXPECT_FLOAT_EQ(tpl.epsilon, 100.0F / 5100.0F);
    ASSERT_EQ(tpl.corners.size(), 3U);
    const std::uint16_t reference[] = {0, 1, 3};  // the flat-out kink has no zone
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tpl.corners[i].classification, "corner");
        EXPECT_FLOAT_EQ(tpl.corners[i].consistency, 100.0F);
        EXPECT_EQ(tpl.corners[i].reference_corner_index, reference[i]);
    }

    ASSERT_EQ(result.laps.size(), 6U);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& lap = result.laps[i];
        EXPECT_EQ(lap.zones, laps[i].analysis.zones) << "enriched in place and returned";
        EXPECT_EQ(lap.summary.anomaly_zone_count, 0U);
        EXPECT_EQ(lap.summary.total_gear_changes, 8U);  // down and up again at each of the four corners
        EXPECT_EQ(lap.summary.fuel_at_start, 40.0F);
        for (std::size_t z = 0; z < lap.zones.size(); ++z) {
            EXPECT_EQ(lap.zones[z].template_corner_index, z);
            EXPECT_TRUE(lap.zones[z].phases);
        }
    }

    ASSERT_EQ(result.stints.size(), 2U);
    EXPECT_EQ(result.stints[1].lap_numbers, (std::vector<std::uint32_t>{4, 5, 6}));
    ASSERT_EQ(result.stint_summaries.size(), 2U);
    EXPECT_EQ(result.stint_summaries[0].valid_laps_used, 2) << "the out-lap has no lap time figures";
    // Lap 2's time, 84300 + 100. Lap 1 is faster at 84300 but is the out-lap.
    EXPECT_EQ(result.stint_summaries[0].best_lap_ms, 84400U);
    // Four corners here against three in the template: stint averages go by corner and include the
    // kink that has no braking zone.
    EXPECT_EQ(result.stint_summaries[1].corner_metrics.size(), 4U);

    // Same laps again: byte-identical records.
    auto again = session.inputs();
    const auto second = run_session_intelligence(again, 5.1);
    EXPECT_EQ(texts(second), texts(result));
    EXPECT_EQ(second.track_template, result.track_template);
}

TEST(SessionIntelligence, WithoutValidLapsZonesStayUnclassifiedAndStintsRemain) {
    const Session session;
    auto laps = session.inputs();
    // is_valid stays true; the in-lap flag alone is enough to keep a lap out of the template and
    // the lap-time figures.
    for (auto& lap : laps) lap.is_in_lap = true;
    const auto result = run_session_intelligence(laps, std::nullopt);
    EXPECT_TRUE(result.track_template.corners.empty());
    EXPECT_EQ(result.track_template.valid_lap_count, 0);
    for (const auto& lap : result.laps) {
        // The count is absent rather than 0, which tells "not compared with a template" from "no
        // anomalies found".
        EXPECT_FALSE(lap.summary.anomaly_zone_count);
        for (const auto& z : lap.zones) {
            EXPECT_FALSE(z.classification);
            EXPECT_TRUE(z.phases) << "phases need no template";
        }
    }
    ASSERT_EQ(result.stint_summaries.size(), 2U);
    EXPECT_EQ(result.stint_summaries[0].valid_laps_used, 0);
    // Corner averages remain although no lap gave a usable time, since in-laps still count for
    // them.
    EXPECT_EQ(result.stint_summaries[0].corner_metrics.size(), 4U);

    std::vector<LapIntelligenceInput> none;
    const auto empty = run_session_intelligence(none, 3.0);
    EXPECT_TRUE(empty.laps.empty() && empty.stints.empty() && empty.track_template.corners.empty());
}

}  // namespace
}  // namespace zv::telemetry
