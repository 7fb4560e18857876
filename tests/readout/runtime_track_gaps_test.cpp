// Track-position gaps: the neighbour choice on hand-built rows, gap readings
// from cars driven through the timing tracker, the stopped-car estimate,
// intervals, the lap-on-lap trend on a hand-built crossing log, and the
// alert range.

#include "readout/frame/runtime_track_gaps.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace gaps_test {

// Distances wrap at this length, so with the player at 100 a car at 1950 is also 150 behind him.
constexpr double kLap = 2000.0;
// One bit per car index: a set bit makes that car eligible as a neighbour, so all ones admits
// indices 0 to 63.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// Car 0 is the player in each test that takes its rows from here. The distance is measured within
// the lap, from the start line.
ScoringRow placed(std::uint32_t car, double distance, std::uint32_t laps = 1) {
    ScoringRow row = testing::row_on_track(car, laps, distance);
    row.is_player = car == 0;
    return row;
}

TEST(TrackNeighbours, NearestAheadAndBehindOrNoneAtAll) {
    // This car is in the world but its place is unknown, so it might be the nearest one. Its
    // presence voids the whole answer, not just one side.
    ScoringRow unplaced = placed(5, 0.0);
    unplaced.distance_kind = kDistanceUnusable;
    // At 110 this car would be nearest ahead of the player at 100. The expected answer is still
    // car 1 at 150, because cars on pit road are passed over.
    ScoringRow in_pits = placed(6, 110.0);
    in_pits.on_pit_road = true;
    // Its distance is as unusable as that of the unplaced car, but a car outside the world cannot
    // be a neighbour, so it is skipped and the answer stands.
    ScoringRow garage = placed(7, 0.0);
    garage.not_in_world = true;
    garage.distance_kind = kDistanceUnusable;
    struct Case {
        std::vector<ScoringRow> rows;
        std::optional<NeighbourPair> expected;
    };
    // In the first case car 1 is 50 ahead, car 3 is 40 behind and car 2 is 200 behind across the
    // start line, giving {1, 3}. A lone rival is both ahead and behind. A tie for nearest, a car
    // level with the player, two rows for one car and a missing player row each give no pair at
    // all.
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
    // Car 3 is only 20 ahead, but the mask 0b011 admits cars 0 and 1 alone, so car 1 at 50 ahead
    // takes both sides.
    EXPECT_EQ(nearest_track_neighbours({placed(0, 100.0), placed(1, 150.0), placed(3, 120.0)}, 0, 0b011, kLap, nullptr),
              (NeighbourPair{1, 1}))
        << "car 3 is not eligible";
}

// Entries are added in car order, so an entry's position equals its car index. The second argument
// differs for each car, which keeps their keys apart.
TimingRoster roster_of(std::uint32_t cars) {
    TimingRoster roster;
    for (std::uint32_t car = 0; car < cars; ++car) {
        roster.push_back(testing::keyed_entry(car, static_cast<std::int32_t>(100 + car), 4, 2));
    }
    return roster;
}

// Three cars at 50 m/s at 10 Hz: car 1 leads the player by 1.25 s, car 2
// follows him by 0.8 s; car 1 may park for a while.
struct Field {
    CarTimingTracker tracker;
    std::optional<TimingRoster> roster = roster_of(3);
    double t = 20.0;
    // Total distance since the start of lap 0, not wrapped. The offsets from the player are 62.5 m
    // and 40 m, which at 50 m/s make 1.25 s and 0.8 s.
    std::array<double, 3> at{400.0, 462.5, 360.0};
    std::vector<ScoringRow> rows;

    // The tracker gets the session identity of the same roster that run() passes with each frame,
    // and its gate is opened before the first frame arrives.
    Field() {
        tracker.session_identity = timing_session_of(*roster);
        set_competition_gate(tracker, true);
    }
    // Plays seconds * 10 frames and continues from where the last call stopped, so calls can be
    // chained. Rounding keeps a product slightly under a whole number from losing a frame.
    void run(double seconds, bool park_leader = false) {
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) {
            t += 0.1;
            for (std::size_t car = 0; car < 3; ++car) {
                // A parked leader keeps its distance but still gets a row in every frame, so the
                // tracker sees a car standing still, not one that has vanished.
                if (!(park_leader && car == 1)) at[car] += 5.0;
            }
            // The rows of the last frame stay in the field after the loop. readings() and
            // published_of() use them together with t, so both describe the frame the tracker saw
            // last.
            rows.clear();
            for (std::uint32_t car = 0; car < 3; ++car) {
                // Splits the total distance into completed laps and the distance within the lap:
                // 2012.5 becomes lap 1 at 12.5.
                const double lap = std::floor(at[car] / kLap);
                rows.push_back(placed(car, at[car] - lap * kLap, static_cast<std::uint32_t>(lap)));
            }
            update_car_timing(tracker, TimingFrameIdentity{1, 2, 0, 3}, testing::snapshot_at(t, rows, kLap), roster);
        }
    }
    // Picks the neighbours from the last frame and reads their gaps, ahead first and behind
    // second. It needs an earlier run(), since rows is empty until then and holds no player to
    // start from.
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

    // The sign follows the order of the cars: car 0 against car 1 is +1.25, and the swapped call
    // is -1.25. No interval comes back when the last argument names neither car of the pair, or
    // when a car was never tracked, like car 9.
    EXPECT_NEAR(*interval_between(field.tracker, 0, 1, 0), 1.25, 1e-9);
    EXPECT_NEAR(*interval_between(field.tracker, 1, 0, 1), -1.25, 1e-9);
    EXPECT_FALSE(interval_between(field.tracker, 0, 1, 2));
    EXPECT_FALSE(interval_between(field.tracker, 0, 9, 0));
}

TEST(TrackGapReadings, AParkedCarAheadIsEstimatedFromTheDistanceOverThePlayersSpeed) {
    Field field;
    // The player covers 150 m in the three seconds run below, so a start 450 m behind leaves him
    // 300 m short of the parked car.
    field.at[1] = field.at[0] + 300.0 + 150.0;
    field.run(3.0, true);  // parked; after three seconds at 50 m/s the player is 300 m behind
    // Checks the premise first: the expected estimate is 300 m / 50 m/s = 6 s and holds only for
    // exactly this distance.
    ASSERT_DOUBLE_EQ(field.at[1] - field.at[0], 300.0);
    EXPECT_TRUE(field.tracker.records.at(1).speed_sampler.halted);
    const auto [ahead, behind] = field.readings();
    ASSERT_TRUE(ahead.available);
    EXPECT_TRUE(ahead.estimate_valid);
    EXPECT_DOUBLE_EQ(ahead.estimate_s, 6.0);
    EXPECT_FALSE(ahead.crossing_valid) << "a stopped car has no crossing gap";
}

TEST(TrackGapReadings, NothingToReadWithoutANeighbourOrItsSlotKey) {
    Field field;
    field.run(2.0);
    // A default pair names no car on either side, so both readings come back unavailable although
    // the tracker holds crossings for the whole field.
    const auto none = read_neighbour_gaps(field.tracker, field.roster, field.t, kAll, 0, NeighbourPair{});
    EXPECT_FALSE(none[0].available);
    EXPECT_FALSE(none[1].available);

    // Car 1 still has its row and is still chosen as the nearest car ahead. Only its reading is
    // lost, because the roster no longer gives it an identity.
    field.roster->at(1).car_id.reset();  // the slot can no longer be keyed
    field.run(0.1);
    EXPECT_FALSE(field.readings()[0].available);
}

// A crossing log where the chasing car's last three points changed the gap by
// the given amounts against the lap before.
CarTimingTracker trend_log(const std::array<double, 3>& changes) {
    CarTimingTracker tracker;
    // Ten points of 100 m make a 1000 m lap. Only the last three, 7 to 9, receive crossings.
    tracker.bin_count = 10;
    tracker.bin_length = 100.0;
    tracker.clock_valid = true;
    tracker.last_session_time = 200.0;
    CarTimingRecord chase;
    CarTimingRecord lead;
    chase.bins.resize(10);
    lead.bins.resize(10);
    // Appends a crossing to one point and raises its count, so calls must run from the oldest lap
    // to the newest. Each point gets two here, lap 4 and then lap 5.
    const auto add = [](CarTimingRecord& r, std::uint64_t bin, double time, std::int32_t lap) {
        TrackBin& b = r.bins[bin];
        b.crossings[b.count++] = BinCrossing{time, 1, 1, lap, true, true};
    };
    // On lap 4 the chaser passes each point 1.0 s after the leader, at 107 to 109. On lap 5, at
    // 197 to 199, the gap is 1.0 plus the given change: with 0.2 at point 7 the leader passes at
    // 195.8 and the chaser at 197, which is 1.2 s.
    for (std::uint64_t bin = 7; bin <= 9; ++bin) {
        const double before = 100.0 + bin;
        const double now = 190.0 + bin;
        add(chase, bin, before, 4);
        add(lead, bin, before - 1.0, 4);
        add(lead, bin, now - 1.0 - changes[bin - 7], 5);
        add(chase, bin, now, 5);
    }
    // The newest crossing must match the log: point 9, second entry, at time 199 on lap 5.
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
    // Changes of one sign are judged by their median: 0.25 counts as opening, while 0.14 is too
    // small and stays steady. Mixed signs give no trend when the changes are large, but small ones
    // around zero still read as steady.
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
    // The fourth argument is the time the slot opened. At 150 it falls between the laps, so the
    // crossings at 107 to 109 belong to an earlier pairing and may not be compared.
    EXPECT_EQ(lap_on_lap_trend(trend_log({0.2, 0.3, 0.25}), 0, 1, 150.0, 200.0), GapTrend::unknown)
        << "the slot opened after the lap before";
    // With the current time at 220, the newest points at 197 to 199 are already 21 to 23 seconds
    // old.
    EXPECT_EQ(lap_on_lap_trend(trend_log({0.2, 0.3, 0.25}), 0, 1, 0.0, 220.0), GapTrend::unknown)
        << "points older than fifteen seconds";
}

TEST(TrackGapTrend, MedianOfThreeSameSign) {
    // The times must rise and span long enough: 0.25 s from first to last is accepted.
    const std::array<double, 3> t{1.0, 1.1, 1.25};
    EXPECT_EQ(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, t), 0.2);
    // The median keeps its sign; it is not taken from the magnitudes.
    EXPECT_EQ(median_of_three_same_sign(std::array{-0.3, -0.1, -0.2}, t), -0.2);
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, -0.1, 0.2}, t));
    // The values would pass, but the times span only 0.2 s. The next check has falling times, and
    // the last one a value that is not a number.
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, std::array{1.0, 1.1, 1.2}));
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, 0.1, 0.2}, std::array{1.3, 1.1, 1.0}));
    EXPECT_FALSE(median_of_three_same_sign(std::array{0.3, std::nan(""), 0.2}, t));
}

TEST(TrackGapAlert, WithinEightSecondsAndBelowTheLimitOfTheSameContext) {
    const std::optional<GapAlertContext> context = GapAlertContext{7, 10.0};
    // Eight seconds is inside the range, while a gap of zero is not. The context number must match
    // too: a gap of 2.0 s under number 8 raises nothing.
    EXPECT_TRUE(gap_within_alert_range(context, 7, 8.0));
    EXPECT_FALSE(gap_within_alert_range(context, 7, 8.001));
    EXPECT_FALSE(gap_within_alert_range(context, 7, 0.0));
    EXPECT_FALSE(gap_within_alert_range(context, 8, 2.0));
    // The limit itself is excluded, unlike the eight seconds: a gap of 2.0 against a limit of 2.0
    // is not below it.
    EXPECT_FALSE(gap_within_alert_range(GapAlertContext{7, 2.0}, 7, 2.0));
    // A limit that is zero, infinite or not a number switches the alert off. Infinity needs its
    // own check, since 1.0 would otherwise count as below it.
    for (const double limit : {0.0, HUGE_VAL, std::nan("")}) {
        EXPECT_FALSE(gap_within_alert_range(GapAlertContext{7, limit}, 7, 1.0));
    }
    EXPECT_FALSE(gap_within_alert_range(std::nullopt, 7, 1.0));
}

// ---- the view ----------------------------------------------------------------------

using std::chrono::milliseconds;

// Its session equals the identity Field::run() feeds to the tracker, and published_of() repeats
// its stamps and revision. An unchanged pair therefore agrees, and each case can break one thing
// at a time.
const TrackGapContext kContext{TimingFrameIdentity{1, 2, 0, 3}, LiveStamps{{7, 8, 9}}, 0, std::nullopt, 4};
// Under this lease a sample seen first at 0 ms still counts at 150 ms and no longer at 250 ms. A
// lease of {200, 200} is already used up.
constexpr GapHoldLease kLease{0, 200};

// Describes the tracker's latest frame, so it has to be built after the last run(). A publication
// made earlier would carry an older session time.
PublishedGapState published_of(const Field& field) {
    return PublishedGapState{kContext.stamps, 0, 4, TimingFrameIdentity{1, 2, 0, 3}, field.t, field.rows,
                             field.roster, nullptr};
}

TEST(TrackGapView, StoresReadingsOnlyWhenContextTrackerAndPublicationAgree) {
    Field field;
    field.run(5.0);
    const core::MonotonicTime at{};
    {
        TrackGapView view;
        const PublishedGapState published = published_of(field);
        update_track_gap_view(view, kContext, kLease, field.tracker, &published, at);
        ASSERT_TRUE(view.readings);
        EXPECT_NEAR((*view.readings)[0].crossing_gap_s, 1.25, 0.0015);
        EXPECT_TRUE((*view.readings)[1].crossing_valid);
        EXPECT_TRUE(view.slots[0] && view.slots[1]);
        EXPECT_EQ(view.context, kContext);

        // Runs on the view just filled, to show that readings and slots are removed and not merely
        // left unset.
        update_track_gap_view(view, kContext, kLease, field.tracker, nullptr, at + milliseconds(10));
        EXPECT_FALSE(view.readings);
        EXPECT_FALSE(view.slots[0] || view.slots[1]) << "no publication empties the view";
    }
    struct Case {
        const char* what;
        void (*change)(PublishedGapState&, std::optional<TrackGapContext>&);
    };
    // Each case spoils one agreement between context, tracker and publication. The view must then
    // hold neither readings nor slots, rather than keep a part of them.
    const Case cases[] = {
        {"no context", [](PublishedGapState&, std::optional<TrackGapContext>& c) { c.reset(); }},
        {"another attachment", [](PublishedGapState& p, std::optional<TrackGapContext>&) { p.stamps.words[2] = 10; }},
        {"another simulator", [](PublishedGapState& p, std::optional<TrackGapContext>&) { p.simulator = 1; }},
        {"another scope revision", [](PublishedGapState& p, std::optional<TrackGapContext>&) { p.scope_revision = 5; }},
        {"a frame the tracker has not seen",
         [](PublishedGapState& p, std::optional<TrackGapContext>&) { p.session_time += 0.1; }},
        {"another session",
         [](PublishedGapState& p, std::optional<TrackGapContext>& c) {
             // Publication and context are changed alike, so they still agree with each other.
             // Only the comparison with the tracker, which was fed the first identity, can refuse
             // this case.
             p.frame_identity->session_word = 5;
             c->session.session_word = 5;
         }},
    };
    for (const Case& c : cases) {
        TrackGapView view;
        PublishedGapState published = published_of(field);
        std::optional<TrackGapContext> context = kContext;
        c.change(published, context);
        update_track_gap_view(view, context, kLease, field.tracker, &published, at);
        EXPECT_FALSE(view.readings) << c.what;
        EXPECT_FALSE(view.slots[0] || view.slots[1]) << c.what;
    }
}

TEST(TrackGapView, ASampleShownAgainAgesAndAnOlderOneIsRefused) {
    Field field;
    field.run(5.0);
    const PublishedGapState published = published_of(field);
    const core::MonotonicTime t0{};
    // A refused or aged sample leaves its reading in place with both flags down, so the tests look
    // at the flags and not at whether readings exist.
    const auto valid = [](const TrackGapView& view, std::size_t side) {
        return (*view.readings)[side].crossing_valid || (*view.readings)[side].estimate_valid;
    };

    TrackGapView view;
    update_track_gap_view(view, kContext, kLease, field.tracker, &published, t0);
    // The same publication is shown again: the session time stands still while the clock moves on.
    // Age counts from the first sight, so showing a sample again does not renew it.
    update_track_gap_view(view, kContext, kLease, field.tracker, &published, t0 + milliseconds(150));
    EXPECT_TRUE(valid(view, 0) && valid(view, 1)) << "150 ms after it was first seen";
    update_track_gap_view(view, kContext, kLease, field.tracker, &published, t0 + milliseconds(250));
    EXPECT_FALSE(valid(view, 0) || valid(view, 1)) << "250 ms after it was first seen";
    EXPECT_GE(view.freshness->deadline_ms, 250U);
    EXPECT_FALSE(view.slots[0] || view.slots[1]);

    TrackGapView older;
    update_track_gap_view(older, kContext, kLease, field.tracker, &published, t0);
    // Moves the held marks one second ahead, so the unchanged publication now looks like a step
    // back in session time.
    for (GapSampleMark& mark : older.history) mark.sample_time += 1.0;
    update_track_gap_view(older, kContext, kLease, field.tracker, &published, t0 + milliseconds(10));
    EXPECT_FALSE(valid(older, 0) || valid(older, 1)) << "a sample older than the one held";

    TrackGapView full;
    TrackGapContext other = kContext;
    other.scope_revision = 9;
    // Fills the history with marks of the current context for cars from 100 up. None belongs to
    // neighbours 1 and 2, and none may be dropped to make room for them.
    for (std::uint32_t car = 100; car < 100 + kGapSampleMarks; ++car) full.history.push_back({kContext, car});
    update_track_gap_view(full, kContext, kLease, field.tracker, &published, t0);
    EXPECT_FALSE(valid(full, 0) || valid(full, 1)) << "no room to hold the sample";
    EXPECT_EQ(full.history.size(), kGapSampleMarks);
    // Once the marks carry another revision they no longer hold their places. The same update then
    // succeeds and leaves two marks, one for each neighbour.
    for (GapSampleMark& mark : full.history) mark.context = other;
    update_track_gap_view(full, kContext, kLease, field.tracker, &published, t0);
    EXPECT_TRUE(valid(full, 0) && valid(full, 1)) << "marks of another context are dropped";
    EXPECT_EQ(full.history.size(), 2U);
}

TEST(TrackGapView, SlotsLastWhileFramesFollowCloselyAndReopenOtherwise) {
    Field field;
    field.run(5.0);
    core::MonotonicTime instant{};
    TrackGapView view;
    // Moves session time and clock by the same amount but updates the view once, at the end.
    // step(0.3) thus gives the tracker three ordinary frames while the view sees a single jump of
    // 0.3 s.
    const auto step = [&](double seconds, GapHoldLease lease = kLease) {
        field.run(seconds);
        instant += milliseconds(static_cast<int>(std::lround(seconds * 1000)));
        const PublishedGapState published = published_of(field);
        update_track_gap_view(view, kContext, lease, field.tracker, &published, instant);
    };
    step(0.1);
    // Frames 0.1 s apart must keep this opening time. The lap-on-lap trend depends on it, since
    // crossings from before the slot opened do not count.
    const double opened = view.slots[0]->opened_at;
    step(0.1);
    step(0.1);
    ASSERT_TRUE(view.slots[0] && view.slots[1]);
    EXPECT_EQ(view.slots[0]->opened_at, opened);
    step(0.3);
    ASSERT_TRUE(view.slots[0]);
    EXPECT_EQ(view.slots[0]->opened_at, field.t) << "a frame 0.3 s after the last reopens the slot";
    // A spent lease closes the slots and takes the trend with them, but the gap was measured from
    // this frame's crossings and remains valid.
    step(0.1, GapHoldLease{200, 200});
    EXPECT_FALSE(view.slots[0] || view.slots[1]) << "the lease has run out";
    EXPECT_EQ((*view.readings)[0].trend, GapTrend::unknown);
    EXPECT_TRUE((*view.readings)[0].crossing_valid) << "the reading itself stands";
}

// Sixty cars over many laps at 10 Hz, the player in the middle of the field;
// every car runs a little slower than the one before it, and every tenth car
// from the first stops in the pits for thirty seconds.
TEST(TrackGapView, GapsStayContinuousOverManyLapsWithPitStops) {
    constexpr double kTrack = 4000.0;
    constexpr std::uint32_t kCars = 60;
    constexpr std::uint32_t kPlayer = 30;
    CarTimingTracker tracker;
    const std::optional<TimingRoster> roster = roster_of(kCars);
    tracker.session_identity = timing_session_of(*roster);
    set_competition_gate(tracker, true);
    TrackGapContext context = kContext;
    context.player_car = kPlayer;

    std::vector<double> progress(kCars);
    // Cars start a hundredth of a lap apart, which is 40 m on this track. The player, car 30,
    // begins at 0.70 of a lap.
    for (std::uint32_t car = 0; car < kCars; ++car) progress[car] = 1.0 - car * 0.01;
    // From 60 m/s for car 0 down to 42.3 m/s for car 59; the player runs at 51 m/s and laps in
    // about 78 seconds.
    const auto speed_of = [](std::uint32_t car) { return 60.0 - 0.3 * car; };
    const auto in_pits = [](std::uint32_t car, double t) { return car % 10 == 1 && t >= 200.0 && t < 230.0; };

    TrackGapView view;
    core::MonotonicTime instant{};
    // The last valid reading on each side, kept so that the next frame can be compared with it.
    std::array<std::optional<NeighbourGapReading>, 2> last;
    std::array<int, 2> valid{};
    std::array<bool, 2> opening{};
    std::array<int, 2> continued{};
    int frames = 0;
    double t = 20.0;
    for (int frame = 0; frame < 10 * 60 * 8; ++frame) {
        t += 0.1;
        instant += milliseconds(100);
        std::vector<ScoringRow> rows;
        for (std::uint32_t car = 0; car < kCars; ++car) {
            const bool pit = in_pits(car, t);
            // A car in the pits keeps its progress for the thirty seconds and rejoins from the
            // same place, so the player's neighbours change during the run.
            if (!pit) progress[car] += speed_of(car) * 0.1 / kTrack;
            const double whole = std::floor(progress[car]);
            ScoringRow row = testing::row_on_track(car, static_cast<std::uint32_t>(whole), (progress[car] - whole) * kTrack);
            row.is_player = car == kPlayer;
            row.on_pit_road = pit;
            rows.push_back(row);
        }
        update_car_timing(tracker, context.session, testing::snapshot_at(t, rows, kTrack), roster);
        const PublishedGapState published{context.stamps, 0, 4, context.session, t, rows, roster, nullptr};
        update_track_gap_view(view, context, kLease, tracker, &published, instant);
        // Ninety seconds pass before anything is checked, more than one lap for the player.
        if (t < 110.0) continue;  // the first lap gives the crossing logs
        ++frames;
        ASSERT_TRUE(view.readings) << t;
        for (std::size_t side = 0; side < 2; ++side) {
            const NeighbourGapReading& reading = (*view.readings)[side];
            ASSERT_TRUE(reading.available) << t;
            EXPECT_FALSE(in_pits(reading.neighbour_car, t)) << "a car in the pits is no neighbour";
            // Forgetting the last reading breaks the chain, so a gap is not compared across frames
            // in which it could not be measured.
            if (!reading.crossing_valid) {
                last[side].reset();
                continue;
            }
            ++valid[side];
            opening[side] = opening[side] || reading.trend == GapTrend::opening;
            EXPECT_NE(reading.trend, GapTrend::closing) << t;
            // Continuity is required only while the neighbour stays the same car; a change of
            // neighbour may move the gap by any amount.
            if (last[side] && last[side]->neighbour_car == reading.neighbour_car) {
                ++continued[side];
                // A gap moves a point at a time, by up to a tenth of a second
                // when a car many places up the field closes in; never by a lap.
                EXPECT_NEAR(reading.crossing_gap_s, last[side]->crossing_gap_s, 0.25) << t << " side " << side;
            }
            last[side] = reading;
        }
    }
    for (std::size_t side = 0; side < 2; ++side) {
        // The shares keep the loop from passing on too little: over nine tenths of the checked
        // frames need a measured gap, and over eight tenths must also continue the one before.
        EXPECT_GT(valid[side], frames * 9 / 10) << side;
        EXPECT_GT(continued[side], frames * 8 / 10) << side;
        EXPECT_TRUE(opening[side]) << "the field spreads out, a third of a second a lap: side " << side;
    }
}

}  // namespace gaps_test
}  // namespace zv::readout

namespace zv::readout {
namespace gap_column_test {

TEST(RelativeGapColumn, TrendOverTheLastFourSeconds) {
    struct Case {
        double then;
        double now;
        GapTrend trend;
    };
    // The two gaps are four seconds apart. A change of 0.05 s is steady, while 0.15 s is a trend.
    // For a car behind the gap is negative and its size decides: -2.15 to -2.0 is closing.
    for (const Case c : {Case{2.15, 2.0, GapTrend::closing}, Case{2.05, 2.0, GapTrend::steady},
                         Case{1.8, 2.0, GapTrend::opening}, Case{-2.15, -2.0, GapTrend::closing}}) {
        GapHistories histories;
        gap_trend(c.then, histories, 4, 100.0);
        EXPECT_EQ(gap_trend(c.now, histories, 4, 104.0), (GapRecord{1, c.now, c.trend})) << c.then;
    }
}

TEST(RelativeGapColumn, ASwapClearsTheHistoryAndTheTrendWaitsTwoAndAHalfSeconds) {
    GapHistories histories;
    // Fills the history with four seconds of steady gaps. If the change of sign did not clear it,
    // the next call would have old samples to compare with.
    for (int i = 0; i <= 40; ++i) gap_trend(1.2, histories, 4, 100.0 + 0.1 * i);
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 104.1).trend, GapTrend::unknown);
    // 106.5 is 2.4 s after the swap at 104.1 and still too early; 106.6 completes the 2.5 s.
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 106.5).trend, GapTrend::unknown);
    EXPECT_EQ(gap_trend(-0.3, histories, 4, 106.6).trend, GapTrend::steady);
    // No gap gives an empty record. A gap without a time, as in the next check, is still shown but
    // has no trend.
    EXPECT_EQ(gap_trend(std::nullopt, histories, 4, 106.7), GapRecord{});
    EXPECT_EQ(gap_trend(0.5, histories, 5, std::nullopt), (GapRecord{1, 0.5, GapTrend::unknown}));
    // The gap is rounded to whole milliseconds.
    EXPECT_EQ(gap_trend(1.23456, histories, 6, 1.0).seconds, 1.235);
}

TEST(RelativeGapColumn, EstimateFromTheEstimatedTimesAlongTheLap) {
    TimingRosterEntry entry;
    entry.car_idx = 2;
    entry.class_est_lap_ms = 90000;
    const std::optional<TimingRoster> roster = TimingRoster{entry};
    std::vector<std::optional<float>> times(128);
    // Times are indexed by car. Ahead, the gap is 85 - 10 = 75 s; behind, one lap of 90 s is taken
    // off, giving -15 s.
    times[0] = 10.0f;
    times[2] = 85.0f;
    const GapRecord none;
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false),
              (GapRecord{3, 75.0, GapTrend::unknown}));
    EXPECT_EQ(estimated_gap(none, RowSide::behind_around_lap, 0, 2, 90000, roster, times, false),
              (GapRecord{3, -15.0, GapTrend::unknown}));
    // The roster entry has an estimated lap of 90000 ms, so a reference of 80000 ms does not match
    // it and no estimate is made.
    EXPECT_EQ(estimated_gap(none, RowSide::behind_around_lap, 0, 2, 80000, roster, times, false), none)
        << "times measured against another reference";
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, true), none) << "a slow car";
    times[0].reset();
    EXPECT_EQ(estimated_gap(none, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false), none)
        << "a time the simulator does not publish is not invented";
    // A measured gap, marked 1 where estimates carry 3, is returned untouched, so an estimate only
    // fills an empty record.
    const GapRecord measured{1, 1.5, GapTrend::steady};
    EXPECT_EQ(estimated_gap(measured, RowSide::ahead_around_lap, 0, 2, 90000, roster, times, false), measured);
}

}  // namespace gap_column_test
}  // namespace zv::readout
