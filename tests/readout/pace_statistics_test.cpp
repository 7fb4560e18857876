// The pace widget's figures on hand-built lap records: averages, spread and
// its verdict, the stint start, degradation, target and projection, the state
// and the lap list.

#include "readout/frame/pace_statistics.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace zv::readout {
namespace {

// Eligible laps of stint 1, lap numbers from 1.
std::vector<PaceLapRecord> stint_laps(const std::vector<double>& times, std::uint32_t stint = 1) {
    std::vector<PaceLapRecord> out;
    // Lap numbers restart at 1 on every call, so records joined from two calls repeat them and
    // differ by stint_id.
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto lap = static_cast<std::uint32_t>(i + 1);
        PaceLapRecord record;
        record.lap_number = lap;
        record.lap_time_s = times[i];
        record.stint_id = stint;
        // The x value for the slope is a field of its own, which lets a test hold it fixed without
        // touching the lap number.
        record.regression_lap = lap;
        out.push_back(record);
    }
    return out;
}

// Runs the computation on stint 1 with a fresh scratch per call, so no working data passes from
// one case to the next. The edit runs last and can therefore override any field set here.
PaceSnapshot pace_of(const std::vector<PaceLapRecord>& records, std::uint8_t window,
                     const std::function<void(PaceStatisticsInput&)>& edit = {}) {
    PaceStatisticsInput input;
    input.records = records;
    input.current_stint = 1;
    input.window = window;
    // Calling an empty std::function throws, and both the default argument and the case named none
    // pass one.
    if (edit) edit(input);
    PaceScratch scratch;
    return compute_pace_statistics(input, scratch);
}

// The reason matters as much as the absence: this one means too few laps, while not_published is
// expected where no target or horizon was given.
const MeasuredNumber insufficient = MeasuredNumber::absent(AbsentReason::insufficient_laps);

TEST(PaceStatistics, AveragesOfTheFirstLaps) {
    // Two laps are enough for the averages and the ready state but not for a spread, which stays
    // absent until a later lap.
    const PaceSnapshot two = pace_of(stint_laps({90.0, 92.0}), 5);
    EXPECT_EQ(two.ema_s, MeasuredNumber::derived(91.0));  // seeded with the mean of both
    EXPECT_EQ(two.mean_s, MeasuredNumber::derived(91.0));
    EXPECT_EQ(two.sigma_s, insufficient);
    EXPECT_EQ(two.last_s, MeasuredNumber::measured(92.0));
    EXPECT_EQ(two.best_stint_s, MeasuredNumber::measured(90.0));
    EXPECT_EQ(two.state, PaceState::ready);
    EXPECT_EQ(two.stint_eligible_laps, 2u);

    // With a window of 3 the average is seeded by the first three laps, (90 + 91 + 92) / 3 = 91,
    // and the fourth moves it by half the gap to 93.
    const PaceSnapshot four = pace_of(stint_laps({90.0, 91.0, 92.0, 93.0}), 3);
    EXPECT_EQ(four.ema_s, MeasuredNumber::derived(92.0));  // seed 91, then halfway to 93
    EXPECT_EQ(four.mean_s, MeasuredNumber::derived(92.0));  // the last three
    // Laps 91, 92 and 93 give 1.0 only when the squared deviations are divided by n - 1: 2 / 2 =
    // 1. Dividing by n would give about 0.82.
    EXPECT_EQ(four.sigma_s, MeasuredNumber::derived(1.0));
    // One lap earlier the window held 90, 91 and 92: the same spread.
    EXPECT_EQ(four.sigma_change_s, MeasuredNumber::derived(0.0));
    // The start figure comes from the first three laps, 90, 91 and 92, and stays at 91 although
    // the window has moved on. The trend is then 92 - 91 = 1.
    EXPECT_EQ(four.stint_start_s, MeasuredNumber::derived(91.0));
    EXPECT_EQ(four.trend_vs_start_s, MeasuredNumber::derived(1.0));

    // A single lap already yields a last lap time, while every average checked here is still
    // missing and the state is measuring.
    const PaceSnapshot one = pace_of(stint_laps({90.0}), 5);
    EXPECT_EQ(one.state, PaceState::measuring);
    EXPECT_EQ(one.ema_s, insufficient);
    EXPECT_EQ(one.mean_s, insufficient);
    EXPECT_EQ(one.last_s, MeasuredNumber::measured(90.0));
    EXPECT_EQ(one.stint_start_s, insufficient);
}

// The verdict compares the spread of the newest window with that of the window just before it,
// without overlap. A window of 3 therefore needs six laps. This differs from sigma_change_s, which
// moves the window back by one lap only.
TEST(PaceStatistics, ConsistencyVerdict) {
    struct Case {
        const char* name;
        std::vector<double> laps;  // window 3
        ConsistencyVerdict verdict;
        ValueStatus status;
    };
    // The second and third rows both shrink the spread by 40 percent, from 0.5 to 0.3 and from 0.2
    // to 0.12. Only the first counts as improving, so the verdict also depends on the change in
    // seconds: 0.2 is enough and 0.08 is not.
    const std::vector<Case> cases = {
        {"five laps are too few", {90.0, 90.5, 91.0, 90.0, 90.3}, ConsistencyVerdict::unknown, ValueStatus::absent},
        {"spread 0.5 to 0.3", {90.0, 90.5, 91.0, 90.0, 90.3, 90.6}, ConsistencyVerdict::improving, ValueStatus::derived},
        {"spread 0.2 to 0.12, too small a change", {90.0, 90.2, 90.4, 90.0, 90.12, 90.24}, ConsistencyVerdict::steady,
         ValueStatus::derived},
        {"spread 0.3 to 0.5", {90.0, 90.3, 90.6, 90.0, 90.5, 91.0}, ConsistencyVerdict::worsening, ValueStatus::derived},
        {"no spread before", {90.0, 90.0, 90.0, 90.0, 90.5, 91.0}, ConsistencyVerdict::unknown, ValueStatus::absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PaceSnapshot pace = pace_of(stint_laps(c.laps), 3);
        EXPECT_EQ(pace.consistency_verdict, c.verdict);
        EXPECT_EQ(pace.consistency_trend.status, c.status);
    }
    // The trend is relative to the earlier spread: (0.3 - 0.5) / 0.5 = -0.4.
    EXPECT_NEAR(pace_of(stint_laps(cases[1].laps), 3).consistency_trend.value, -0.4, 1e-9);
    // An earlier spread of zero leaves nothing to divide by, which is reported as unavailable. Too
    // few laps get their own reason in the next check, though both cases share the unknown
    // verdict.
    EXPECT_EQ(pace_of(stint_laps(cases[4].laps), 3).consistency_trend.reason, AbsentReason::unavailable);
    EXPECT_EQ(pace_of(stint_laps(cases[0].laps), 3).consistency_trend.reason, AbsentReason::insufficient_laps);
}

TEST(PaceStatistics, DegradationAndProjection) {
    // A steady 0.1 s a lap: the slope is certain, the projection follows it.
    const auto horizon = [](PaceStatisticsInput& in) { in.laps_horizon = 9; };
    const PaceSnapshot steady = pace_of(stint_laps({90.0, 90.1, 90.2, 90.3, 90.4, 90.5}), 5, horizon);
    // Stops the test here when there is no slope, since the checks below would otherwise read the
    // value of an absent number.
    ASSERT_EQ(steady.deg_slope_s_per_lap.status, ValueStatus::derived);
    EXPECT_NEAR(steady.deg_slope_s_per_lap.value, 0.1, 1e-9);
    EXPECT_NEAR(steady.deg_slope_se_s_per_lap.value, 0.0, 1e-9);
    EXPECT_EQ(steady.projection_kind, ProjectionKind::slope);
    EXPECT_EQ(steady.projected_race_pace_s.status, ValueStatus::estimated);
    // The mean offset over the next 9 laps is slope * (1 + ... + 9) / 9, which equals slope * (9 +
    // 1) / 2. With 0.1 s a lap that adds 0.5 s to the average.
    EXPECT_NEAR(steady.projected_race_pace_s.value, steady.ema_s.value + 0.1 * 10 * 0.5, 1e-9);

    // Noise larger than the slope: the projection stays flat.
    const PaceSnapshot noisy = pace_of(stint_laps({90.0, 91.0, 90.0, 91.0, 90.1, 91.0}), 5, horizon);
    ASSERT_TRUE(noisy.deg_slope_s_per_lap.present());
    // Confirms that the laps really put the slope inside its error; without that, the flat
    // projection below would prove nothing.
    EXPECT_LE(std::abs(noisy.deg_slope_s_per_lap.value), noisy.deg_slope_se_s_per_lap.value);
    EXPECT_EQ(noisy.projection_kind, ProjectionKind::flat);
    EXPECT_EQ(noisy.projected_race_pace_s, MeasuredNumber::estimated(noisy.ema_s.value));

    // Four laps fit no slope; without a horizon there is no projection.
    const PaceSnapshot four = pace_of(stint_laps({90.0, 90.1, 90.2, 90.3}), 5);
    // The slope and the projection are absent for different reasons: the first lacks laps, the
    // second was never asked for because no horizon was set.
    EXPECT_EQ(four.deg_slope_s_per_lap, insufficient);
    EXPECT_EQ(four.projected_race_pace_s, MeasuredNumber::absent(AbsentReason::not_published));
    EXPECT_FALSE(four.projection_kind);
    // The same lap number throughout does not vary.
    auto same = stint_laps({90.0, 90.1, 90.2, 90.3, 90.4});
    // With every x equal to 7 the spread in x is zero, and a fitted slope would divide by it. The
    // result has to be absent, not infinite or NaN.
    for (auto& record : same) record.regression_lap = 7;
    EXPECT_EQ(pace_of(same, 5).deg_slope_s_per_lap, insufficient);
    // A horizon without an average.
    EXPECT_EQ(pace_of(stint_laps({90.0}), 5, horizon).projected_race_pace_s, insufficient);
}

TEST(PaceStatistics, TargetBySource) {
    // Both averages of these laps are 91.0, which is where the 91.0 in the vs_target_s check comes
    // from: a target of 89 gives +2, one of 91.8 gives -0.8.
    const auto laps = stint_laps({90.0, 92.0});
    struct Case {
        const char* name;
        std::function<void(PaceStatisticsInput&)> edit;
        MeasuredNumber target;
        std::optional<TargetSource> source;
    };
    const std::vector<Case> cases = {
        {"none", {}, MeasuredNumber::absent(AbsentReason::not_published), std::nullopt},
        {"manual first",
         [](PaceStatisticsInput& in) {
             // Both targets are set so that the row shows precedence, not just presence.
             in.manual_target_s = 89.0;
             in.objective_target_s = 88.0;
         },
         MeasuredNumber::measured(89.0), TargetSource::manual},
        {"a manual target that is not finite gives way",
         [](PaceStatisticsInput& in) {
             // NaN counts as no manual target, so the objective is used instead of a NaN spreading
             // into the comparison.
             in.manual_target_s = std::nan("");
             in.objective_target_s = 88.0;
         },
         MeasuredNumber::measured(88.0), TargetSource::objective},
        {"reference lap with a percentage",
         [](PaceStatisticsInput& in) {
             // The target lies the given percentage above the reference: 90 * (1 + 2 / 100) =
             // 91.8. Being computed, it is derived, while the manual and objective targets are
             // measured.
             in.reference_lap_s = 90.0;
             in.reference_percent = 2.0;
         },
         MeasuredNumber::derived(91.8), TargetSource::reference},
        {"a reference lap alone is no target", [](PaceStatisticsInput& in) { in.reference_lap_s = 90.0; },
         MeasuredNumber::absent(AbsentReason::not_published), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PaceSnapshot pace = pace_of(laps, 5, c.edit);
        EXPECT_EQ(pace.target_s.status, c.target.status);
        EXPECT_NEAR(pace.target_s.value, c.target.value, 1e-9);
        EXPECT_EQ(pace.target_source, c.source);
        if (c.source) {
            EXPECT_NEAR(pace.vs_target_s.value, 91.0 - c.target.value, 1e-9);
        } else {
            EXPECT_EQ(pace.vs_target_s, MeasuredNumber::absent(AbsentReason::not_published));
        }
    }
    // A target exists but one lap gives no average, so the difference is absent for lack of laps
    // and not for lack of a target.
    const PaceSnapshot no_average =
        pace_of(stint_laps({90.0}), 5, [](PaceStatisticsInput& in) { in.manual_target_s = 89.0; });
    EXPECT_EQ(no_average.vs_target_s, insufficient);
}

TEST(PaceStatistics, StintSessionAndLapList) {
    // These two laps stay eligible while all laps of stint 1 are excluded. They may feed the
    // session figures but must not leak into the figures of the current stint.
    std::vector<PaceLapRecord> records = stint_laps({88.0, 89.5}, 0);  // an earlier stint
    for (PaceLapRecord& record : stint_laps({90.0, 91.0, 92.0}, 1)) {
        record.status = PaceLapStatus::excluded;
        record.exclusion = LapExclusionReason::off_track;
        records.push_back(record);
    }
    PaceLapRecord other_kind = stint_laps({95.0}).front();
    // Placed last in the records, so it would push lap 2 out of the two listed laps if its kind
    // were not checked.
    other_kind.kind = 0;
    other_kind.status = PaceLapStatus::excluded;
    records.push_back(other_kind);
    PreviousStint earlier;
    earlier.laps = 2;
    earlier.ema_at_end_s = 88.75;
    earlier.best_s = 88.0;
    const std::vector<PreviousStint> previous = {earlier};
    const PaceSnapshot pace = pace_of(records, 5, [&](PaceStatisticsInput& in) {
        // Three closed laps without a clean one are what turn the state from measuring to
        // no_clean_laps_since_stint; the final check repeats the call with 2.
        in.stint_closed_laps = 3;
        in.listed_laps = 2;
        in.previous_stints = previous;
    });
    EXPECT_EQ(pace.state, PaceState::no_clean_laps_since_stint);
    for (const MeasuredNumber* figure : {&pace.ema_s, &pace.mean_s, &pace.last_s, &pace.best_stint_s, &pace.sigma_s,
                                         &pace.stint_start_s, &pace.deg_slope_s_per_lap}) {
        EXPECT_EQ(*figure, insufficient);
    }
    // The session count and best lap span stints, so the two laps of stint 0 give 2 and 88.0 even
    // though the current stint has nothing.
    EXPECT_EQ(pace.session_eligible_laps, 2u);
    EXPECT_EQ(pace.best_session_s, MeasuredNumber::measured(88.0));
    EXPECT_EQ(pace.stint_closed_laps, 3u);
    EXPECT_EQ(pace.window_n, 5);
    EXPECT_EQ(pace.previous_stints, previous);
    // The newest two listed laps, oldest first; the record of another kind is passed over.
    EXPECT_EQ(pace.laps, (std::vector<PaceLap>{
                             {2, 91'000, PaceLapStatus::excluded, LapExclusionReason::off_track},
                             {3, 92'000, PaceLapStatus::excluded, LapExclusionReason::off_track},
                         }));
    // Two closed laps are not yet a stint without clean laps.
    EXPECT_EQ(pace_of(records, 5, [](PaceStatisticsInput& in) { in.stint_closed_laps = 2; }).state,
              PaceState::measuring);
}

}  // namespace
}  // namespace zv::readout
