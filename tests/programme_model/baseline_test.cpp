/*
 * Checks how the fastest sectors are picked out of a set of laps, and how the traces of the laps
 * that drove them are stitched into one frozen ideal lap with its digests. The first tests feed
 * lap lists to `compute_baseline_population`; the middle ones hand a ready-made population and its
 * traces to `freeze_ideal_trace`; the last ones check which driven laps `divuved_ideal_trace`
 * accepts as a trace. Many failing cases take a valid input and push it just past a limit, so they
 * depend on the helpers' exact spacing and times.
 */
#include "programme_model/baseline.hpp"
#include "programme_model/ideal_trace.hpp"

#include "core/hash.hpp"

#include <gtest/gtest.h>

namespace zv::programme_model {
namespace {

// Leaves `lap_ms` unset, so the lap time has to come from the sector sum.
HistoryLap lap(std::string session, std::uint32_t n, std::vector<std::uint32_t> sectors) {
    return HistoryLap{.session_id = std::move(session), .lap = n, .sector_ms = std::move(sectors), .wetness = 0};
}

TEST(BaselinePopulation, MostCommonSectorCountWinsTiesToTheLarger) {
    std::vector<HistoryLap> laps = {lap("s", 1, {100, 100, 100}), lap("s", 2, {100, 100, 100})};
    for (std::uint32_t n = 3; n <= 6; ++n) laps.push_back(lap("s", n, {50, 50, 50, 50 + n}));
    const auto four = compute_baseline_population(std::nullopt, laps);
    ASSERT_TRUE(four.winners);
    EXPECT_EQ(four.winners->size(), 4U);
    EXPECT_EQ(four.group_laps, 4U);
    // Four 4-sector laps outnumber two 3-sector ones. Their best times are 50, 50, 50 and lap 3's
    // 50 + 3, together 203.
    EXPECT_EQ(four.ideal_ms, 203U);

    // Now three laps of either kind: one more 3-sector lap in front, the last 4-sector lap gone.
    laps.insert(laps.begin(), lap("s", 0, {90, 100, 100}));
    laps.pop_back();
    const auto tie = compute_baseline_population(std::nullopt, laps);
    ASSERT_TRUE(tie.winners);
    EXPECT_EQ(tie.winners->size(), 4U);
    EXPECT_EQ(tie.group_laps, 3U);

    laps.pop_back();
    const auto three = compute_baseline_population(std::nullopt, laps);
    ASSERT_TRUE(three.winners);
    EXPECT_EQ(three.winners->size(), 3U) << "three 3-sector laps now lead two 4-sector ones";
    laps.erase(laps.begin());
    EXPECT_FALSE(compute_baseline_population(std::nullopt, laps).winners) << "two and two: under 3 laps";
}

TEST(BaselinePopulation, WinnersIdealBestAndAverage) {
    // Live laps first, then supplied ones: a tie goes to the earlier.
    std::vector<HistoryLap> laps = {lap("live", 1, {30000, 40000}), lap("live", 2, {31000, 39000}),
                                    lap("old", 7, {30000, 39500}), lap("live", 3, {29000, 0})};
    laps.push_back(HistoryLap{.session_id = "old", .lap = 9, .lap_ms = 75000, .wetness = 0});  // no sectors
    laps.push_back(HistoryLap{.session_id = "old", .lap = 10, .lap_ms = 90000, .wetness = 0});
    const auto p = compute_baseline_population(std::nullopt, laps);
    ASSERT_TRUE(p.winners);
    // Sector 0 is 30,000 for both `live` 1 and `old` 7 and goes to the earlier; `live` 2 takes
    // sector 1 with 39,000, so the ideal is 69,000. `live` 3 is faster with 29,000, but its zero
    // sector keeps it out of the group, as the missing sectors do for laps 9 and 10. The group's
    // best is `old` 7 with 30,000 + 39,500.
    EXPECT_EQ(*p.winners, (std::vector<SectorWinner>{{0, "live", 1}, {1, "live", 2}}));
    EXPECT_EQ(p.ideal_ms, 69000U);
    EXPECT_EQ(p.group_laps, 3U);
    EXPECT_EQ(p.group_best_ms, 69500U);
    ASSERT_TRUE(p.best_present);
    EXPECT_EQ(p.best_ms, 29000U) << "the lap with a zero sector still has a lap time";
    // 107 % of 29,000 ms leaves only that lap in the average.
    EXPECT_DOUBLE_EQ(p.average_ms, 29000.0);

    const auto none = compute_baseline_population(std::nullopt, {});
    EXPECT_FALSE(none.winners);
    EXPECT_FALSE(none.best_present);
    EXPECT_FALSE(none.average_present);
}

TEST(BaselinePopulation, ConditionsMatchAndLapTime) {
    struct Case {
        std::uint8_t lap_class;
        std::optional<float> lap_temp;
        std::uint8_t key_class;
        std::optional<float> key_temp;
        bool matches;
    };
    // An unknown class on the lap matches a key of 0 or unknown, but not wet. An unknown class on
    // the key lets class 2 through and leaves the temperature to decide: 5.0 degrees apart still
    // matches, 5.5 does not. A key without a temperature skips that comparison.
    const Case cases[] = {
        {kWetnessUnknown, {}, 0, {}, true},
        {kWetnessUnknown, {}, kWetnessUnknown, {}, true},
        {kWetnessUnknown, {}, kWetnessWet, {}, false},
        {0, {}, kWetnessWet, {}, false},
        {kWetnessWet, {}, kWetnessWet, {}, true},
        {2, 30.0F, kWetnessUnknown, 35.0F, true},
        {2, 30.0F, kWetnessUnknown, 35.5F, false},
        {2, 30.0F, 2, {}, true},
    };
    for (const auto& c : cases) {
        const HistoryLap l{.session_id = "s", .track_temp_c = c.lap_temp, .wetness = c.lap_class};
        EXPECT_EQ(lap_matches_conditions(l, ConditionsKey{c.key_temp, c.key_class}, kConditionsToleranceC), c.matches)
            << int(c.lap_class) << " against " << int(c.key_class);
    }

    // A recorded lap time wins over the sector sum, 9 against 1 + 2. With neither there is no
    // time, and a sum of 4,400,000,000 is past the 32-bit limit of 4,294,967,295 and gives none
    // instead of wrapping.
    EXPECT_EQ(lap_time_of(HistoryLap{.sector_ms = {1, 2}, .lap_ms = 9}), 9U);
    EXPECT_EQ(lap_time_of(HistoryLap{.sector_ms = {1, 2}}), 3U);
    EXPECT_EQ(lap_time_of(HistoryLap{}), std::nullopt);
    EXPECT_EQ(lap_time_of(HistoryLap{.sector_ms = {4000000000U, 400000000U}}), std::nullopt);

    // A sum of winners past 32 bits gives no winners.
    std::vector<HistoryLap> huge(3, lap("s", 1, {4000000000U, 400000000U}));
    // Three laps would be enough for winners, so it is the overflow that takes them away.
    EXPECT_FALSE(compute_baseline_population(std::nullopt, huge).winners);
}

// A trace every 0.005 of the lap, straight within each sector, taking
// `first` ms across sector 1 and `second` across sector 2.
std::vector<IdealPoint> line_trace(double first, double second) {
    std::vector<IdealPoint> points;
    for (int i = 0; i <= 200; ++i) {
        const double fr = i / 200.0;
        // The point at exactly 0.5 belongs to sector 1 and has `first` as its time. With 500 and
        // 700, a fraction of 0.75 gives 500 + 0.25 * 2 * 700 = 850.
        points.push_back({fr, fr <= 0.5 ? fr * 2 * first : first + (fr - 0.5) * 2 * second});
    }
    return points;
}

// Two sectors: sector 1 won by lap 1 of "a", sector 2 by "b" (no lap number).
struct IdealFixture {
    BaselinePopulation population;
    std::vector<LapTrace> traces;
    // Where each sector starts, as a share of the lap: one entry per winner, the first 0, then
    // rising.
    std::vector<double> fractions = {0.0, 0.5};

    IdealFixture() {
        population.winners = std::vector<SectorWinner>{{0, "a", 1}, {1, "b", std::nullopt}};
        population.ideal_ms = 1000;
        population.group_laps = 3;
        population.group_best_ms = 1100;
        traces.push_back(LapTrace{.session_id = "a", .lap = 1, .sector_ms = {400, 700}, .points = line_trace(400, 700)});
        // Its trace takes 700 ms across the 600 ms sector: scaled to the sector time.
        traces.push_back(
            LapTrace{.session_id = "b", .lap = std::nullopt, .sector_ms = {500, 600}, .points = line_trace(500, 700)});
    }
};

TEST(IdealTrace, StitchesTheWinnersAndDigestsTheCanonicalText) {
    IdealFixture f;
    const auto ideal = freeze_ideal_trace(f.population, f.fractions, f.traces);
    ASSERT_TRUE(ideal);
    ASSERT_EQ(ideal->points.size(), 201U) << "one point at the sector boundary";
    EXPECT_EQ(ideal->points.front(), (IdealPoint{0.0, 0.0}));
    EXPECT_EQ(ideal->points[100], (IdealPoint{0.5, 400.0}));
    EXPECT_EQ(ideal->points.back(), (IdealPoint{1.0, 1000.0}));
    // Halfway through sector 2, `b` has used 350 of its trace's 700 ms. Scaled by 600/700 that is
    // 300, on top of the 400 of sector 1.
    EXPECT_NEAR(ideal->points[150].elapsed_ms, 700.0, 1e-9);

    const std::string population_text =
        R"({"bestLapMs":1100,"laps":3,"ms":1000,"winners":[[0,{"lap":1,"sessionId":"a"}],[1,{"lap":null,"sessionId":"b"}]]})";
    EXPECT_EQ(ideal->ideal_digest, core::sha256_hex(population_text));
    // The trace text carries the population's digest, so the trace digest depends on the winners
    // and their times as well as on the points.
    std::string trace_text = R"({"ideal":")" + ideal->ideal_digest + R"(","points":[)";
    for (std::size_t i = 0; i < ideal->points.size(); ++i) {
        if (i > 0) trace_text += ',';
        trace_text += "{\"elapsedMs\":" + core::canonical_json(Json(ideal->points[i].elapsed_ms)) +
                      ",\"fraction\":" + core::canonical_json(Json(ideal->points[i].fraction)) + "}";
    }
    trace_text += "]}";
    EXPECT_EQ(ideal->trace_digest, core::sha256_hex(trace_text));
    EXPECT_EQ(core::canonical_json(ideal_points_value(std::span(ideal->points).first(2))),
              R"([{"elapsedMs":0.0,"fraction":0.0},{"elapsedMs":4.0,"fraction":0.005}])");
}

TEST(IdealTrace, AnyFailedCheckFreezesNothing) {
    struct Case {
        const char* name;
        void (*change)(IdealFixture&);
        bool frozen;
    };
    // `a` has 400 ms for sector 1: a trace that takes 600 there is still scaled to fit, one that
    // takes 601 is refused.
    const Case cases[] = {
        {"200 ms more than the sector", [](IdealFixture& f) { f.traces[0].points = line_trace(600, 700); }, true},
        {"201 ms more than the sector", [](IdealFixture& f) { f.traces[0].points = line_trace(601, 700); }, false},
        {"boundaries not increasing",
         [](IdealFixture& f) {
             // A third winner goes with the third boundary, so the two counts still agree.
             f.population.winners->push_back({2, "a", 1});
             f.fractions = {0.0, 0.33, 0.33};
         },
         false},
        {"first boundary not 0", [](IdealFixture& f) { f.fractions = {0.01, 0.5}; }, false},
        {"one boundary per winner", [](IdealFixture& f) { f.fractions = {0.0}; }, false},
        {"stitched end is not the ideal", [](IdealFixture& f) { f.population.ideal_ms = 999; }, false},
        {"a winner without its trace", [](IdealFixture& f) { f.traces.pop_back(); }, false},
        {"a trace that ends early", [](IdealFixture& f) { f.traces[1].points.pop_back(); }, false},
        {"no winners", [](IdealFixture& f) { f.population.winners.reset(); }, false},
        {"over 4,096 points",
         [](IdealFixture& f) {
             std::vector<IdealPoint> fine;
             // Two traces of 5,001 points stitch to 5,001 again, past the limit. The times are
             // made to fit, with 550 at fraction 0.5 and 550 + 550 = 1100 as the ideal, so that
             // they give no reason to refuse.
             for (int i = 0; i <= 5000; ++i) fine.push_back({i / 5000.0, i / 5000.0 * 1100});
             f.traces[0].points = fine;
             f.traces[0].sector_ms = {550, 550};
             f.traces[1].points = fine;
             f.traces[1].sector_ms = {550, 550};
             f.population.ideal_ms = 1100;
         },
         false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one change does not carry into the next.
        IdealFixture f;
        c.change(f);
        EXPECT_EQ(freeze_ideal_trace(f.population, f.fractions, f.traces).has_value(), c.frozen) << c.name;
    }
}


// A lap of 90 s driven evenly, a point every `step` of the lap.
std::vector<IdealPoint> even_lap(double step, double lap_ms = 90'000) {
    std::vector<IdealPoint> points;
    // Rounded, since 1.0 / step can land just below a whole number and a plain cast would then
    // lose the point at 1.0.
    const int n = static_cast<int>(std::lround(1.0 / step));
    for (int i = 0; i <= n; ++i) points.push_back({i * step, i * step * lap_ms});
    return points;
}

TEST(IdealTrace, ACleanLapIsCapturedThinnedBetweenTheStartAndTheLine) {
    const auto trace = divuved_ideal_trace("act", 7, 90'000, {30'000, 30'000, 30'000}, even_lap(0.0002));
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->session_id, "act");
    EXPECT_EQ(trace->lap, 7U);
    EXPECT_EQ(trace->points.front(), (IdealPoint{0.0, 0.0}));
    EXPECT_EQ(trace->points.back(), (IdealPoint{1.0, 90'000.0}));
    // Every kept point is at least 5e-4 beyond the one before: every third of these.
    EXPECT_NEAR(trace->points[1].fraction, 0.0006, 1e-12);
    EXPECT_NEAR(trace->points[2].fraction, 0.0012, 1e-12);
    // The last gap is left out: the end point 1.0 has index 5000, no multiple of 3, and has to be
    // kept although index 4998 lies only 0.0004 before it.
    for (std::size_t i = 1; i + 1 < trace->points.size(); ++i) {
        EXPECT_GE(trace->points[i].fraction - trace->points[i - 1].fraction, 5e-4 - 1e-12) << i;
    }
}

TEST(IdealTrace, ALapFailingAnyCaptureCheckGivesNoTrace) {
    struct Case {
        const char* name;
        std::uint32_t lap_ms;
        std::vector<std::uint32_t> sectors;
        std::vector<IdealPoint> points;
        bool captured;
    };
    std::vector<IdealPoint> late_end = even_lap(0.005);
    late_end.back().elapsed_ms = 90'201;
    std::vector<IdealPoint> wider_step = even_lap(0.005);
    wider_step[10].fraction = 0.0449;  // 0.0101 on to the next point
    std::vector<IdealPoint> backwards = even_lap(0.005);
    // Point 19 is at 8,550 ms, so point 20 drops from 9,000 to 8,549.
    backwards[20].elapsed_ms = backwards[19].elapsed_ms - 1;
    std::vector<IdealPoint> late_start = even_lap(0.005);
    late_start.front().fraction = 0.0021;
    // The sectors must add up to the lap time exactly: 89,999 is refused for one missing
    // millisecond, while 30,000 + 60,000 + 0 does reach 90,000 and is refused for its zero sector.
    // The plain lap shows that the 0.005 spacing itself is accepted.
    const std::vector<Case> cases{
        {"the plain lap", 90'000, {30'000, 30'000, 30'000}, even_lap(0.005), true},
        {"points 0.0101 apart", 90'000, {30'000, 30'000, 30'000}, wider_step, false},
        {"last point 201 ms from the lap time", 90'000, {30'000, 30'000, 30'000}, late_end, false},
        {"sectors a millisecond short", 90'000, {30'000, 30'000, 29'999}, even_lap(0.005), false},
        {"a sector of 0", 90'000, {30'000, 60'000, 0}, even_lap(0.005), false},
        {"no sectors", 90'000, {}, even_lap(0.005), false},
        {"a lap time of 0", 0, {}, even_lap(0.005, 0), false},
        {"time running backwards", 90'000, {30'000, 30'000, 30'000}, backwards, false},
        {"a first point past 0.002", 90'000, {30'000, 30'000, 30'000}, late_start, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(divuved_ideal_trace("act", 1, c.lap_ms, c.sectors, c.points).has_value(), c.captured) << c.name;
    }
}

}  // namespace
}  // namespace zv::programme_model
