// Pace records with the outlier filter and pace groups, stint summaries and
// the numeric helpers.

#include "kernel/lap/live_pace.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::make_lap;

// Feeds made-up laps one by one into a LiveLapMachine and checks how each is classified, numbered
// and grouped, then how a finished stint and a window of laps are summed up from those records.
// Order matters: a lap is judged against the laps recorded before it, and a later lap can change
// the verdict on earlier ones. Each test builds its own machine, so nothing carries over. Seconds
// are rounded, not truncated, to milliseconds, because a product such as 90.1 * 1000 may land just
// below the whole number.
void record_seconds(LiveLapMachine& machine, double seconds, std::uint32_t stint = 0) {
    const auto ms = static_cast<std::uint32_t>(std::lround(seconds * 1000.0));
    record_pace_lap(machine, make_lap(LapShape{.lap_time_ms = ms, .points = 3, .stint = stint}), ms);
}

// The first three laps have a median of 90.1 s, so 95.0 s lies 4.9 s above it. Side 1 marks a lap
// on the slow side.
TEST(LivePace, SlowLapIsAnOutlierAgainstTheRecentLaps) {
    LiveLapMachine machine;
    for (const double t : {90.0, 90.2, 90.1, 95.0}) record_seconds(machine, t);
    const auto& records = machine.pace.records;
    ASSERT_EQ(records.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].status, PaceStatus::counts);
    EXPECT_EQ(records[3].status, PaceStatus::outlier);
    EXPECT_EQ(records[3].lap_class, LapClass::hampel);
    EXPECT_EQ(records[3].side, 1);
    // Places in the stint count from 0 and an outlier takes one too: the fourth lap has index 3
    // and the stint holds 4 laps.
    EXPECT_EQ(records[3].index_in_stint, 3u);
    EXPECT_EQ(machine.laps_in_stint, 4u);
}

// One or two laps at a new pace could be chance, so 93.0 and 93.1 are outliers at first. The
// third, 92.9, confirms the shift.
TEST(LivePace, LastingShiftStartsANewPaceGroup) {
    LiveLapMachine machine;
    for (const double t : {90.0, 90.2, 93.0, 93.1}) record_seconds(machine, t);
    EXPECT_EQ(machine.pace.records[2].status, PaceStatus::outlier);
    EXPECT_EQ(machine.pace.records[3].status, PaceStatus::outlier);
    record_seconds(machine, 92.9);
    const auto& records = machine.pace.records;
    EXPECT_EQ(machine.pace_group, 1u);
    // The confirming lap rewrites the two records before it: they count again, join group 1 and
    // lose their side. Code that keeps a copy of a record's status would miss this.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(records[i].status, PaceStatus::counts) << i;
        EXPECT_EQ(records[i].pace_group, 1u) << i;
        EXPECT_EQ(records[i].side, 0) << i;
    }
    EXPECT_EQ(records[0].pace_group, 0u);
}

TEST(LivePace, FewLapsExcludedLapsAndOtherStints) {
    LiveLapMachine machine;
    record_seconds(machine, 90.0);
    record_seconds(machine, 120.0);  // one earlier lap: anything counts
    EXPECT_EQ(machine.pace.records[1].status, PaceStatus::counts);

    ClosedLapRecord out_lap = make_lap(LapShape{.lap_time_ms = 99'000, .points = 3});
    // This flag alone turns an ordinary lap into an out lap, which is excluded by its class and
    // not by its time.
    out_lap.flags.pit_lane_seen = true;
    record_pace_lap(machine, out_lap, 99'000);
    EXPECT_EQ(machine.pace.records[2].status, PaceStatus::excluded);
    EXPECT_EQ(machine.pace.records[2].lap_class, LapClass::out_lap);

    record_seconds(machine, 200.0, 7);  // another stint: never tested
    EXPECT_EQ(machine.pace.records[3].status, PaceStatus::counts);
    EXPECT_EQ(machine.pace.records[3].index_in_stint, kIndexOutsideStint);
    // The excluded out lap still takes a place in the stint, while the lap of stint 7 takes none:
    // 90.0, 120.0 and the out lap make 3.
    EXPECT_EQ(machine.laps_in_stint, 3u);
}

TEST(LivePace, RecordsAreBoundedAt512) {
    LiveLapMachine machine;
    // One lap more than the limit, cycling through 90.0, 90.1 and 90.2 s.
    for (int i = 0; i < 513; ++i) record_seconds(machine, 90.0 + (i % 3) * 0.1);
    ASSERT_EQ(machine.pace.records.size(), 512u);
    // The oldest record is dropped and the rest keep their numbers, so the front is now index 1,
    // not 0.
    EXPECT_EQ(machine.pace.records.front().index_in_stint, 1u);
}

TEST(LivePace, FinishedStintSummary) {
    LiveLapMachine machine;
    const std::vector<double> laps = {90.0, 90.1, 90.2, 90.3, 90.4, 90.5};
    for (const double t : laps) record_seconds(machine, t);
    summarise_finished_stint(machine);
    ASSERT_EQ(machine.pace.summaries.size(), 1u);
    const StintPaceSummary& summary = machine.pace.summaries[0];
    EXPECT_EQ(summary.laps, 6u);
    EXPECT_DOUBLE_EQ(summary.best_s, 90.0);
    EXPECT_DOUBLE_EQ(summary.pace_s, *pace_ema(laps, 5));
    // The spread covers the last five laps only, 90.1 to 90.5, while the best lap is taken from
    // all six.
    const std::vector<double> last_five(laps.begin() + 1, laps.end());
    EXPECT_EQ(summary.spread, (MachineValue{1, 5, *sample_sd(last_five)}));
    ASSERT_TRUE(summary.degradation.measured());
    // Each lap is 0.1 s slower than the one before, so the fitted slope is 0.1 s per lap.
    EXPECT_NEAR(summary.degradation.value, 0.1, 1e-9);

    // Fewer than two counting laps: no summary.
    LiveLapMachine short_stint;
    record_seconds(short_stint, 90.0);
    summarise_finished_stint(short_stint);
    EXPECT_TRUE(short_stint.pace.summaries.empty());
}

TEST(LivePace, NumericHelpers) {
    const std::vector<double> two = {90.0, 92.0};
    // With fewer laps than the three used as seed, the result is the plain mean: (90 + 92) / 2 =
    // 91.
    EXPECT_DOUBLE_EQ(*pace_ema(two, 5), 91.0);
    const std::vector<double> five = {90.0, 91.0, 92.0, 96.0, 96.0};
    // Seed: mean of the first three (91); then alpha 1/3.
    const double expected = (96.0 + 2.0 * ((96.0 + 2.0 * 91.0) / 3.0)) / 3.0;
    EXPECT_DOUBLE_EQ(*pace_ema(five, 5), expected);
    // A period of 0 gives a value that is NaN, whereas too few laps give no value at all. Callers
    // have to tell the two apart.
    EXPECT_TRUE(std::isnan(*pace_ema(five, 0)));
    EXPECT_FALSE(pace_ema(std::vector<double>{90.0}, 5));
    // An even count takes the mean of the two middle values, 2 and 4.
    EXPECT_DOUBLE_EQ(median(std::vector<double>{1.0, 2.0, 4.0, 9.0}), 3.0);
    EXPECT_FALSE(sample_sd(std::vector<double>{1.0}));
    // All points share x = 1, so there is no spread in x to divide by and no slope exists.
    const std::vector<std::pair<double, double>> flat = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
    EXPECT_FALSE(slope_fit(flat));
}

TEST(LivePace, WindowsOverTheStintsCountingLaps) {
    LiveLapMachine machine;
    for (const double t : {90.0, 90.2, 90.1, 95.0, 90.3}) record_seconds(machine, t);
    // The window counts back over counting laps only: it skips the 95.0 outlier and reaches 90.2,
    // giving 90.2, 90.1 and 90.3.
    const auto laps = pace_window_laps(machine, 3, false, 0);
    EXPECT_EQ(laps.size(), 3u);
    const PaceWindowStats stats = pace_window_stats(machine, 3, false, 0);
    EXPECT_EQ(stats.count, 3u);
    EXPECT_NEAR(*stats.mean, (90.2 + 90.1 + 90.3) / 3.0, 1e-9);
    EXPECT_TRUE(stats.sd);
    EXPECT_EQ(pace_window_stats(machine, 4, true, 6).count, 0u);  // every lap is number 5
}

}  // namespace
}  // namespace zv::kernel
