/*
 * Checks how a baseline is frozen from a list of clean laps: which conditions match, which laps
 * give the ideal sectors, and which laps a recording confirms. The first two tests call the
 * helpers with literal laps. The fixture stores one session of four laps and then hands
 * freeze_v2_baseline a list that differs from the stored rows, so the result shows which laps were
 * kept and which source each value came from.
 */
#include "programmes/v2_baseline.hpp"

#include "seeded_database.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "telemetry/compressed_sample.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::programmes {
namespace {

using storage::TrackSurface;
using storage::testing::Cells;
using storage::testing::SeededDatabase;

// The lap time is left empty, so clean_lap_time has to work from the sectors unless a test sets
// the time itself.
CleanLap lap_of(std::string session, std::uint32_t number, std::vector<std::uint32_t> sectors,
                std::optional<float> temperature = std::nullopt, std::optional<TrackSurface> surface = std::nullopt) {
    return CleanLap{std::move(session), number, std::nullopt, std::move(sectors), temperature, surface};
}

// One stint with one objective is enough here, since the tests vary only the measure, including
// its version.
std::vector<programme_model::PlannedStint> stints_with(programme_model::Measure measure) {
    programme_model::PlannedStint stint{.index = 1, .id = "stint-1", .label = "Laps"};
    stint.primary = programme_model::PlannedObjective{"item-1", "Laps", std::move(measure)};
    return {stint};
}

TEST(V2Baseline, ConditionsAndLapTimes) {
    struct Case {
        CleanLap lap;
        TrackConditions conditions;
        bool compatible;
    };
    const auto lap = [](std::optional<float> t, std::optional<TrackSurface> s) { return lap_of("s", 1, {1}, t, s); };
    for (const auto& c : std::vector<Case>{
             {lap(26.0F, std::nullopt), {32.0F, std::nullopt}, false},
             {lap(27.0F, TrackSurface::dry), {32.0F, TrackSurface::dry}, true},
             {lap(std::nullopt, TrackSurface::wet), {32.0F, std::nullopt}, true},
             {lap(std::nullopt, std::nullopt), {std::nullopt, TrackSurface::wet}, false},
             {lap(std::nullopt, std::nullopt), {std::nullopt, TrackSurface::mixed}, true},
             {lap(std::nullopt, TrackSurface::wet), {std::nullopt, TrackSurface::dry}, false},
         }) {
        // 26 against 32 degrees is 6 apart and refused, 27 is 5 apart and accepted. A temperature
        // missing on the lap does not rule it out. A lap of unknown surface is refused for wet
        // conditions but accepted for mixed ones, and a wet lap passes when the current surface is
        // unknown.
        EXPECT_EQ(conditions_compatible(c.lap, c.conditions, kBaselineToleranceC), c.compatible);
    }
    EXPECT_EQ(clean_lap_time(lap_of("s", 1, {30000, 40000})), 70000U);
    EXPECT_EQ(clean_lap_time(lap_of("s", 1, {})), std::nullopt);
    // The sum, 4,300,000,000, is above the 32-bit maximum of 4,294,967,295. Wrapped round it would
    // look like a lap of 5,032,704 ms, so no time is given instead.
    EXPECT_EQ(clean_lap_time(lap_of("s", 1, {4'000'000'000U, 300'000'000U})), std::nullopt);
    auto timed = lap_of("s", 1, {});
    // A lap time of its own is enough, even without sectors.
    timed.lap_time_ms = 91000;
    EXPECT_EQ(clean_lap_time(timed), 91000U);
}

TEST(V2Baseline, IdealSectorGroups) {
    // Three four-sector laps win over three three-sector laps; a tie on a sector goes to the earlier lap.
    const std::vector<CleanLap> mixed_counts{
        lap_of("a", 1, {10, 20, 30}), lap_of("a", 2, {10, 20, 30}), lap_of("a", 3, {10, 20, 30}),
        lap_of("b", 1, {11, 21, 31, 41}), lap_of("b", 2, {11, 19, 31, 40}), lap_of("b", 3, {12, 19, 30, 45}),
    };
    const auto ideal = find_ideal_sectors(mixed_counts);
    ASSERT_TRUE(ideal);
    // Sector 0 has 11, 11 and 12, so the tie goes to lap 1. Sector 1 has 21, 19 and 19, so lap 2
    // wins the tie. Lap 3 has the best sector 2 with 30, and lap 2 the best sector 3 with 40. The
    // 10 from session "a" is faster but does not count, because laps with different sector counts
    // are not mixed.
    EXPECT_EQ(*ideal, (std::vector<IdealSector>{{0, "b", 1, 11}, {1, "b", 2, 19}, {2, "b", 3, 30}, {3, "b", 2, 40}}));

    // Two laps are not enough; neither are the groups of their own conditions.
    EXPECT_FALSE(find_ideal_sectors(std::vector{lap_of("a", 1, {10}), lap_of("a", 2, {11})}));
    // A wet lap never joins a dry group, but every lap joins the group of any conditions.
    const std::vector<CleanLap> surfaces{lap_of("a", 1, {10}, 26.0F, TrackSurface::dry),
                                         lap_of("a", 2, {9}, 32.0F, TrackSurface::wet),
                                         lap_of("a", 3, {11}, std::nullopt, std::nullopt)};
    const auto any = find_ideal_sectors(surfaces);
    ASSERT_TRUE(any);
    // The times are 10, 9 and 11. The 9 belongs to the wet lap, so the result can only come from
    // the group of any conditions, the one that reaches three laps.
    EXPECT_EQ((*any)[0].lap_number, 2U);
}

class FrozenBaselineTest : public ::testing::Test {
protected:
    // An iRacing session whose race facts list laps 1 to 3 as clean.
    void SetUp() override {
        // The owner, car and track must stay in step with the user, environment and combo keys
        // that the tests pass to freeze.
        db_.session("s-1", Cells{{"sim", "iracing"}, {"owner_user_id", "user-1"}, {"owner_environment", "prod"},
                                 {"car_id", std::int64_t{77}}, {"track_id", std::int64_t{12}}});
        db_.insert("session_race_facts",
                   Cells{{"session_id", "s-1"},
                         {"facts_json", R"({"source":{"kind":"ibt"},"cleanLapNumbers":[1,2,3]})"},
                         {"updated_at", "2025-01-01T10:00:00+00:00"}});
        // All four rows carry the same flags and times. Lap 4 differs only by its absence from
        // cleanLapNumbers, so if it is dropped, the race facts are the reason.
        for (std::int64_t n = 1; n <= 4; ++n) {
            db_.lap("lap-" + std::to_string(n), "s-1",
                    Cells{{"lap_number", n}, {"lap_time_ms", std::int64_t{90000}}, {"is_valid", std::int64_t{1}},
                          {"is_out_lap", std::int64_t{0}}, {"is_in_lap", std::int64_t{0}}, {"sim_clean", std::int64_t{1}},
                          {"sector_times", R"({"sectors":[{"sectorNum":0,"timeMs":40000},{"sectorNum":1,"timeMs":50000}]})"}});
        }
        // Lap 2 carries its samples: 201 points across the lap.
        std::string samples = "[";
        for (int i = 0; i <= 200; ++i) {
            telemetry::CompressedTelemetrySample sample;
            // The last sample, i = 200, lands on 450 * 200 = 90000 ms, the stored lap time, and on
            // a distance of 50 * 200 = 10000, which fits 16 bits. The trace can therefore end at
            // fraction 1.0 and 90000 ms.
            sample.ts = static_cast<std::uint32_t>(450 * i);
            sample.d = static_cast<std::uint16_t>(50 * i);
            if (i > 0) samples += ",";
            telemetry::serialize_compressed_telemetry_sample(sample, samples);
        }
        samples += "]";
        const auto blob = storage::compress_telemetry_blob(samples);
        ASSERT_TRUE(blob);
        std::string hex;
        // A blob literal in SQLite needs two hex digits for each byte. Without the zero padding, a
        // byte below 16 would give one digit and spoil the literal.
        for (const auto byte : blob->gzip) hex += fmt::format("{:02X}", byte);
        db_.exec("UPDATE laps SET telemetry_blob = X'" + hex + "' WHERE id = 'lap-2'");
    }
    std::vector<CleanLap> clean_laps() {
        std::vector<CleanLap> laps;
        // Lap 2 comes first to show that the input order is kept. Its 39000 and 50000 beat the
        // 40000 and 51000 of the others, so it gives both ideal sectors. The 39000 also differs
        // from the stored 40000, which tells the two sources apart.
        for (std::uint32_t n : {2U, 1U, 3U, 4U}) {
            laps.push_back(lap_of("s-1", n, n == 2 ? std::vector<std::uint32_t>{39000, 50000} : std::vector<std::uint32_t>{40000, 51000}));
        }
        // This lap has a time but no number to look up in the recording.
        laps.push_back(CleanLap{"s-1", std::nullopt, 90000, {40000, 50000}, std::nullopt, std::nullopt});
        return laps;
    }
    storage::Result<FrozenBaseline> freeze(const programme_model::Measure& measure, const std::optional<LiveComboKeys>& keys) {
        return freeze_v2_baseline(stints_with(measure), clean_laps(), keys, "user-1", "prod", db_.db(), clock_);
    }
    SeededDatabase db_;
    core::FakeClock clock_{core::MonotonicTime{}, core::WallTime{}};
    const LiveComboKeys iracing_{"iracing:car:77", "iracing:track:12"};
};

TEST_F(FrozenBaselineTest, VerifiedLapsAndTheirTraces) {
    const auto baseline = freeze(programme_model::LapsV2{programme_model::LapsParams{.min_laps = 3}}, iracing_);
    ASSERT_TRUE(baseline);
    // Lap 4 is not among the recording's clean laps, and a lap without a number cannot be checked.
    ASSERT_EQ(baseline->clean_laps.size(), 3U);
    EXPECT_EQ(baseline->clean_laps[0].lap_number, 2U);
    // Lap 2 gave both ideal sectors, so its trace is the one read.
    ASSERT_EQ(baseline->reference_traces.size(), 1U);
    const auto& trace = baseline->reference_traces[0];
    EXPECT_EQ(trace.session_id, "s-1");
    EXPECT_EQ(trace.lap, 2U);
    // These are the sector times of the stored row; the lap passed in had 39000 for the first
    // sector.
    EXPECT_EQ(trace.sector_ms, (std::vector<std::uint32_t>{40000, 50000}));
    EXPECT_EQ(trace.points.back().fraction, 1.0);
    EXPECT_EQ(trace.points.back().elapsed_ms, 90000.0);
}

TEST_F(FrozenBaselineTest, WithoutVersionTwoOrIracingNothingIsVerified) {
    const auto v1 = freeze(programme_model::LapsV1{programme_model::LapsParams{.min_laps = 3}}, std::nullopt);
    ASSERT_TRUE(v1);
    // With a version 1 measure the list comes back untouched, including lap 4 and the lap without
    // a number.
    EXPECT_EQ(v1->clean_laps, clean_laps());
    EXPECT_TRUE(v1->reference_traces.empty());
    // A version 2 measure accepts only confirmed laps. For this sim none can be confirmed, so the
    // list is empty, yet freezing still succeeds.
    const auto lmu = freeze(programme_model::LapsV2{}, LiveComboKeys{"lmu:car:Oreca", "lmu:track:Imola"});
    ASSERT_TRUE(lmu);
    EXPECT_TRUE(lmu->clean_laps.empty());
    // Ids that are not numbers: the verified laps, no traces.
    const auto named = freeze(programme_model::LapsV2{}, LiveComboKeys{"iracing:car:x77", "iracing:track:12"});
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->reference_traces.empty());
}

}  // namespace
}  // namespace zv::programmes
