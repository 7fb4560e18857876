// Track-position gaps: the neighbour choice on hand-built rows, gap readings
// from cars driven through the timing tracker, the stopped-car estimate,
// intervals, the lap-on-lap trend on a hand-built crossing log, and the
// alert range.

#include "overlays/runtime_track_gaps.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::overlays {
namespace gaps_test {

constexpr double kLap = 2000.0;
// The eligible cars are a mask with one bit for each car index, so all bits set lets every car in.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// Car 0 is the player throughout these tests.
ScoringRow placed(std::uint32_t car, double distance, std::uint32_t laps = 1) {
    ScoringRow row = testing::row_on_track(car, laps, distance);
    row.is_player = car == 0;
    return row;
}

TEST(TrackNeighbours, NearestAheadAndBehindOrNoneAtAll) {
    // A car in the world whose distance can't be used might be the nearest one, so its presence
    // leaves the choice undecided.
    ScoringRow unplaced = placed(5, 0.0);
    unplaced.distance_kind = kDistanceUnusable;
    // At 110 m this car would be the nearest ahead of a player at 100 m, but being on pit road
    // takes it out of the choice.
    ScoringRow in_pits = placed(6, 110.0);
    in_pits.on_pit_road = true;
    // Its distance is as unusable as that of `unplaced`, but a car that isn't in the world is
    // passed over and doesn't spoil the choice.
    ScoringRow garage = placed(7, 0.0);
    garage.not_in_world = true;
    garage.distance_kind = kDistanceUnusable;
    struct Case {
        std::vector<ScoringRow> rows;
        std::optional<NeighbourPair> expected;
    };
    // Distances wrap around the lap of 2000 m. With the player at 100 m, a car at 1950 m is 150 m
    // behind and also 1850 m ahead, so as the only other car it fills both places. Two cars level
    // with each other, a car level with the player, a car listed twice and a missing player row
    // each give no pair at all.
    const Case cases[] = {
        {{placed(0, 100.0), placed(1, 150.0), placed(2, 1900.0), placed(3, 60.0)}, NeighbourPair{1, 3}},
        {{placed(0, 100.0), placed(1, 1950.0)}, NeighbourPair{1, 1}},
        {{placed(0, 100.0), placed(1, 150.0), placed(2, 150.0)}, std::nullopt},
        {{placed(0, 100.0), placed(1, 100.0)}, std::nullopt},
        {{placed(0, 100.0), placed(1, 150.0), unplaced}, std::nullopt},
        {{placed(0, 100.0), placed(1, 150.0), in_pits, garage}, NeighbourPair{1, 1}},
        {{placed(0, 100.0), placed(1, 150.0), placed(1, 160.0)}, std::nullopt},
        {{placed(1, 150.0)}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_track_neighbours(c.rows, 0, kAll, kLap, nullptr), c.expected) << c.rows.size();
    }
    // Car 3 at 120 m is nearer than car 1, but bit 3 of the mask is clear, so car 1 takes both
    // places.
    EXPECT_EQ(nearest_track_neighbours({placed(0, 100.0), placed(1, 150.0), placed(3, 120.0)}, 0, 0b011, kLap, nullptr),
              (NeighbourPair{1, 1}))
        << "car 3 is not eligible";
}

TimingRoster roster_of(std::uint32_t cars) {
    TimingRoster roster;
    for (std::uint32_t car = 0; car < cars; ++car) {
        TimingRosterEntry entry;
        entry.car_idx = car;
        entry.user_id = static_cast<std::int32_t>(100 + car);
        entry.car_id = 4;
        entry.car_class_id = 2;
        entry.car_number = std::to_string(car);
        roster.push_back(entry);
    }
    return roster;
}

// Three cars at 50 m/s at 10 Hz: car 1 leads the player by 1.25 s, car 2
// follows him by 0.8 s; car 1 may park for a while.
struct Field {
    CarTimingTracker tracker;
    std::optional<TimingRoster> roster = roster_of(3);
    double t = 20.0;
    // Distances run on without wrapping. At 50 m/s the 62.5 m to car 1 make 1.25 s and the 40 m to
    // car 2 make 0.8 s.
    std::array<double, 3> at{400.0, 462.5, 360.0};
    std::vector<ScoringRow> rows;

    Field() {
        tracker.session_identity = timing_session_of(*roster);
        set_competition_gate(tracker, true);
    }
    void run(double seconds, bool park_leader = false) {
        // Rounding keeps the number of ticks right when the product falls just short of a whole
        // number, where a plain cast would lose one.
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) {
            t += 0.1;
            for (std::size_t car = 0; car < 3; ++car) {
                // A parked leader stays in the rows at the same place while the clock and the
                // other cars go on.
                if (!(park_leader && car == 1)) at[car] += 5.0;
            }
            rows.clear();
            for (std::uint32_t car = 0; car < 3; ++car) {
                // Splits the running distance into whole laps and the place within the lap, which
                // is the form a scoring row takes.
                const double lap = std::floor(at[car] / kLap);
                rows.push_back(placed(car, at[car] - lap * kLap, static_cast<std::uint32_t>(lap)));
            }
            ScoringSnapshot s;
            s.clock_kind = kClockNative;
            s.session_time = t;
            s.track_length_missing = false;
            s.track_length_m = kLap;
            s.rows = rows;
            // The frame identity is the same on every tick, so the tracker sees one continuing
            // session and its crossings add up over calls to `run`.
            update_car_timing(tracker, TimingFrameIdentity{1, 2, 0, 3}, s, roster);
        }
    }
    // Chooses the neighbours from the rows of the last tick, so `run` must come first. The check
    // is an EXPECT because ASSERT can't be used in a function that returns a value.
    std::array<NeighbourGapReading, 2> readings() const {
        const auto pair = nearest_track_neighbours(rows, 0, kAll, kLap, nullptr);
        EXPECT_TRUE(pair);
        return read_neighbour_gaps(tracker, roster, t, kAll, 0, *pair);
    }
};

TEST(TrackGapReadings, GapsToTheCarsAheadAndBehindFromTheirCrossings) {
    Field field;
    field.run(5.0);
    const auto [ahead, behind] = field.readings();
    ASSERT_TRUE(ahead.available);
    EXPECT_EQ(ahead.neighbour_car, 1U);
    EXPECT_TRUE(ahead.crossing_valid);
    EXPECT_NEAR(ahead.crossing_gap_s, 1.25, 0.0015);
    EXPECT_FALSE(ahead.estimate_valid);
    ASSERT_TRUE(behind.available);
    EXPECT_EQ(behind.neighbour_car, 2U);
    EXPECT_TRUE(behind.crossing_valid);
    EXPECT_NEAR(behind.crossing_gap_s, 0.8, 0.0015);

    // The sign follows the order of the two cars: the player to car 1 is +1.25 s, and car 1 to the
    // player is -1.25 s. Car 9 was never tracked, so it has no interval.
    EXPECT_NEAR(*interval_between(field.tracker, 0, 1, 0), 1.25, 1e-9);
    EXPECT_NEAR(*interval_between(field.tracker, 1, 0, 1), -1.25, 1e-9);
    EXPECT_FALSE(interval_between(field.tracker, 0, 1, 2));
    EXPECT_FALSE(interval_between(field.tracker, 0, 9, 0));
}

TEST(TrackGapReadings, AParkedCarAheadIsEstimatedFromTheDistanceOverThePlayersSpeed) {
    Field field;
    // The player covers 150 m in the three seconds, from 400 to 550, so a car parked at 850 ends
    // up 300 m ahead.
    field.at[1] = field.at[0] + 300.0 + 150.0;
    field.run(3.0, true);  // parked; after three seconds at 50 m/s the player is 300 m behind
    ASSERT_DOUBLE_EQ(field.at[1] - field.at[0], 300.0);
    EXPECT_TRUE(field.tracker.records.at(1).speed_sampler.halted);
    const auto [ahead, behind] = field.readings();
    ASSERT_TRUE(ahead.available);
    EXPECT_TRUE(ahead.estimate_valid);
    // 300 m at the player's 50 m/s is 6 s. The parked car's own speed couldn't serve as a divisor.
    EXPECT_DOUBLE_EQ(ahead.estimate_s, 6.0);
    EXPECT_FALSE(ahead.crossing_valid) << "a stopped car has no crossing gap";
}

TEST(TrackGapReadings, NothingToReadWithoutANeighbourOrItsSlotKey) {
    Field field;
    field.run(2.0);
    const auto none = read_neighbour_gaps(field.tracker, field.roster, field.t, kAll, 0, NeighbourPair{});
    EXPECT_FALSE(none[0].available);
    EXPECT_FALSE(none[1].available);

    field.roster->at(1).car_id.reset();  // the slot can no longer be keyed
    // One more tick lets the tracker see the changed roster. Car 1 is still the nearest ahead, so
    // the reading is lost through its key and not through the choice of neighbour.
    field.run(0.1);
    EXPECT_FALSE(field.readings()[0].available);
}

// A crossing log where the chasing car's last three points changed the gap by
// the given amounts against the lap before.
CarTimingTracker trend_log(const std::array<double, 3>& changes) {
    CarTimingTracker tracker;
    tracker.bin_count = 10;
    tracker.bin_length = 100.0;
    tracker.clock_valid = true;
    tracker.last_session_time = 200.0;
    CarTimingRecord chase;
    CarTimingRecord lead;
    chase.bins.resize(10);
    lead.bins.resize(10);
    // Crossings are appended, so the earlier lap must be added first. That makes index 1 the lap 5
    // crossing, which `last_crossing` relies on below.
    const auto add = [](CarTimingRecord& r, std::uint64_t bin, double time, std::int32_t lap) {
        TrackBin& b = r.bins[bin];
        b.crossings[b.count++] = BinCrossing{time, 1, 1, lap, true, true};
    };
    // The gap is 1.0 s on lap 4 and 1.0 plus the change on lap 5. For a change of 0.2 at bin 7 the
    // leader crosses at 195.8 and the chaser at 197, a gap of 1.2 s.
    for (std::uint64_t bin = 7; bin <= 9; ++bin) {
        const double before = 100.0 + bin;
        const double now = 190.0 + bin;
        add(chase, bin, before, 4);
        add(lead, bin, before - 1.0, 4);
        add(lead, bin, now - 1.0 - changes[bin - 7], 5);
        add(chase, bin, now, 5);
    }
    chase.last_crossing = LastCrossing{9, chase.bins[9].crossings[1]};
    tracker.records.emplace(0, chase);
    tracker.records.emplace(1, lead);
    return tracker;
}

TEST(TrackGapTrend, ThreeLapOnLapChangesOfOneSignGiveTheTrend) {
    struct Case {
        std::array<double, 3> changes;
        GapTrend trend;
    };
    // Large changes of mixed sign give no trend, but small ones count as steady even when their
    // signs differ. The last case shares one sign and is still too small to be called opening.
    const Case cases[] = {
        {{0.2, 0.3, 0.25}, GapTrend::opening},
        {{-0.2, -0.3, -0.25}, GapTrend::closing},
        {{0.2, -0.3, 0.25}, GapTrend::unknown},
        {{0.1, -0.1, 0.05}, GapTrend::steady},
        {{0.12, 0.16, 0.14}, GapTrend::steady},
    };
    for (const Case& c : cases) {
        const CarTimingTracker tracker = trend_log(c.changes);
        EXPECT_EQ(lap_on_lap_trend(tracker, 0, 1, 0.0, 200.0), c.trend) << c.changes[0];
    }
    // The lap 4 crossings lie between 106 and 109 s, before the slot's start at 150, so there is
    // nothing to compare lap 5 with.
    EXPECT_EQ(lap_on_lap_trend(trend_log({0.2, 0.3, 0.25}), 0, 1, 150.0, 200.0), GapTrend::unknown)
        << "the slot opened after the lap before";
    // The chaser's last points are at 197 to 199 s, which makes them 21 to 23 s old at 220.
    EXPECT_EQ(lap_on_lap_trend(trend_log({0.2, 0.3, 0.25}), 0, 1, 0.0, 220.0), GapTrend::unknown)
        << "points older than fifteen seconds";
}

TEST(TrackGapTrend, MedianOfThreeSameSign) {
    // These times span 0.25 s, which is enough. The rejected cases below include a span of only
    // 0.2 s and times that run backwards.
    const std::array<double, 3> t{1.0, 1.1, 1.25};
    EXPECT_EQ(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, t), 0.2);
    EXPECT_EQ(median_of_three_same_sign(std::array{-0.3, -0.1, -0.2}, t), -0.2);
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, -0.1, 0.2}, t));
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, std::array{1.0, 1.1, 1.2}));
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, std::array{1.3, 1.1, 1.0}));
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, std::nan(""), 0.2}, t));
}

TEST(TrackGapAlert, WithinEightSecondsAndBelowTheLimitOfTheSameContext) {
    const std::optional<GapAlertContext> context = GapAlertContext{7, 10.0};
    // Eight seconds itself is still in range, whereas a gap equal to the context's own limit is
    // not, as the 2.0 case below shows.
    EXPECT_TRUE(gap_within_alert_range(context, 7, 8.0));
    EXPECT_FALSE(gap_within_alert_range(context, 7, 8.001));
    EXPECT_FALSE(gap_within_alert_range(context, 7, 0.0));
    EXPECT_FALSE(gap_within_alert_range(context, 8, 2.0));
    EXPECT_FALSE(gap_within_alert_range(GapAlertContext{7, 2.0}, 7, 2.0));
    // A limit must be positive and finite. An infinite one turns the alert off and does not mean
    // that there is no limit.
    for (const double limit : {0.0, HUGE_VAL, std::nan("")}) {
        EXPECT_FALSE(gap_within_alert_range(GapAlertContext{7, limit}, 7, 1.0));
    }
    EXPECT_FALSE(gap_within_alert_range(std::nullopt, 7, 1.0));
}

}  // namespace gaps_test
}  // namespace zv::overlays

namespace zv::overlays {
namespace gap_column_test {

TEST(RelativeGapColumn, TrendOverTheLastFourSeconds) {
    struct Case {
        double then;
        double now;
        GapTrend trend;
    };
    // The trend goes by the size of the gap and not its sign: -2.15 to -2.0 is a car behind coming
    // nearer, so it is closing.
    for (const Case c : {Case{2.15, 2.0, GapTrend::closing}, Case{2.05, 2.0, GapTrend::steady},
                         Case{1.8, 2.0, GapTrend::opening}, Case{-2.15, -2.0, GapTrend::closing}}) {
        GapHistories histories;
        // The result is dropped, as this call only puts the older gap into the history for the
        // next one to compare with.
        gap_trend(c.then, histories, 4, 100.0);
        EXPECT_EQ(gap_trend(c.now, histories, 4, 104.0), (GapRecord{1, c.now, c.trend})) << c.then;
    }
}

TEST(RelativeGapColumn, ASwapClearsTheHistoryAndTheTrendWaitsTwoAndAHalfSeconds) {
    GapHistories histories;
    for (int i = 0; i <= 40; ++i) gap_trend(1.2, histories, 4, 100.0 + 0.1 * i);
    // The gap turns from 1.2 to -0.3, so the car has changed sides and the old readings no longer
    // apply. The new history starts at 104.1: at 106.5 it is 2.4 s long, still too short, and at
    // 106.6 it reaches 2.5 s.
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 104.1).trend, GapTrend::unknown);
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 106.5).trend, GapTrend::unknown);
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 106.6).trend, GapTrend::steady);
    EXPECT_EQ(gap_trend(std::nullopt, histories, 4, 106.7), GapRecord{});
    // Without a time the gap is still reported, but no trend can be given.
    EXPECT_EQ(gap_trend(0.5, histories, 5, std::nullopt), (GapRecord{1, 0.5, GapTrend::unknown}));
    // Seconds are rounded to the millisecond.
    EXPECT_EQ(gap_trend(1.23456, histories, 6, 1.0).seconds, 1.235);
}

TEST(RelativeGapColumn, EstimateFromTheEstimatedTimesAlongTheLap) {
    TimingRosterEntry entry;
    entry.car_idx = 2;
    entry.class_est_lap_ms = 90000;
    const std::optional<TimingRoster> roster = TimingRoster{entry};
    std::vector<std::optional<float>> times(128);
    times[0] = 10.0f;
    times[2] = 85.0f;
    const GapRecord none;
    // Ahead, the gap is the other car's time less the player's: 85 - 10 = 75 s. Behind, one lap of
    // 90 s is taken off, which gives -15 s. The leading 3 marks an estimate, where a measured gap
    // carries 1.
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false),
              (GapRecord{3, 75.0, GapTrend::unknown}));
    EXPECT_EQ(estimated_gap(none, RowSide::behind_around_lap, 0, 2, 90000, roster, times, false),
              (GapRecord{3, -15.0, GapTrend::unknown}));
    EXPECT_EQ(estimated_gap(none, RowSide::behind_around_lap, 0, 2, 80000, roster, times, false), none)
        << "times measured against another reference";
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, true), none) << "a slow car";
    times[0].reset();
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false), none)
        << "a time the simulator does not publish is not invented";
    // A measured gap comes back unchanged, trend included, even though the estimate could not be
    // made here anyway.
    const GapRecord measured{1, 1.5, GapTrend::steady};
    EXPECT_EQ(estimated_gap(measured, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false), measured);
}

}  // namespace gap_column_test
}  // namespace zv::overlays
