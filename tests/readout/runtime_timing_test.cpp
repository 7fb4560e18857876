// The car timing tracker on hand-built scoring snapshots: bins, crossings and
// the lap line, jitter and jumps, pit visits, slot changes, unusable inputs,
// the speed sampler, what each simulator's frames let it time, and a long
// 60-car race with pit stops and a car that leaves.

#include "readout/frame/runtime_timing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace timing_test {

// At 25 m a bin this lap has 40 bins, so the timing points in these tests lie at multiples of 25
// m: a car going from 100 to 130 m crosses one point, at 125 m.
constexpr double kLap = 1000.0;

ScoringRow on_track(std::uint32_t car, std::uint32_t laps, double distance) {
    return testing::row_on_track(car, laps, distance);
}

ScoringRow on_pit_road(ScoringRow row) {
    row.on_pit_road = true;
    return row;
}

// A user of 0 selects the default account, 1000 plus the car index, so this helper cannot build an
// entry whose account is 0. Passing another user for the same car is how the tests change a driver
// without changing the slot's other fields.
TimingRosterEntry racer(std::uint32_t car, std::int32_t user = 0) {
    TimingRosterEntry entry;
    entry.car_idx = car;
    entry.user_id = user == 0 ? static_cast<std::int32_t>(1000 + car) : user;
    entry.car_id = 7;
    entry.car_class_id = 3;
    entry.car_number = std::to_string(car);
    entry.is_pace_car = false;
    entry.is_spectator = false;
    entry.car_path = "porsche911gt3cup";
    return entry;
}

TimingRoster roster_of(std::uint32_t cars) {
    TimingRoster roster;
    for (std::uint32_t car = 0; car < cars; ++car) roster.push_back(racer(car));
    return roster;
}

// The track length is marked as present even when a test passes an unusable one, so such a length
// reaches the tracker as a value to be judged rather than as a missing one.
ScoringSnapshot snapshot(double t, std::vector<ScoringRow> rows, double lap = kLap) {
    ScoringSnapshot s;
    s.clock_kind = kClockNative;
    s.session_time = t;
    s.track_length_missing = false;
    s.track_length_m = lap;
    s.scoring_session_id = 2;
    s.rows = std::move(rows);
    return s;
}

// Each hand-built step passes this same identity, so whatever changes in a record comes from the
// rows, the clock, the lap length or the roster, not from a different frame identity.
const std::optional<TimingFrameIdentity> kIdentity = TimingFrameIdentity{11, 22, 0, 2};

// A tracker and the roster its steps pass. The roster is open to the tests, which swap an entry
// between two steps; a test that replaces the whole roster must also take the tracker's session
// identity from it again, as the long race does.
struct Timing {
    CarTimingTracker tracker;
    std::optional<TimingRoster> roster = roster_of(64);

    Timing() {
        tracker.session_identity = timing_session_of(*roster);
        set_competition_gate(tracker, true);
    }
    void step(double t, std::vector<ScoringRow> rows, double lap = kLap) {
        update_car_timing(tracker, kIdentity, snapshot(t, std::move(rows), lap), roster);
    }
    // A car without a record makes at() throw, so a test that looks up a dropped car fails there
    // instead of reading an empty record.
    const CarTimingRecord& record(std::uint32_t car) const { return tracker.records.at(car); }
    // Adds up the crossings the bins hold now, not those ever made: it drops to zero when the
    // car's log is emptied.
    std::size_t crossings(std::uint32_t car) const {
        std::size_t n = 0;
        for (const TrackBin& bin : record(car).bins) n += bin.count;
        return n;
    }
};

// The remainder into [0, l) as the division gives it.
double by_division(double x, double l) {
    // fmod keeps the sign of x, so a negative distance is shifted up by one lap: -500 in a lap of
    // 1000 becomes 500.
    double r = std::fmod(x, l);
    if (r < 0.0) r += l;
    // The shift can round up to the lap itself: -1e-300 + 1000 is exactly 1000, which lies outside
    // [0, l) and must become 0. A NaN fails both comparisons and is returned as it is.
    return r >= l ? 0.0 : r;
}

// The remainder taken without the division where x is within a lap of [0, l)
// is the one the division gives, at the edges too.
TEST(CarTimingTracker, WrappedDistancesAreTheRemaindersIntoTheLap) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The last four lengths are no real laps. A zero or NaN lap gives NaN, and a negative or
    // infinite one must still give what the division gives, so a shortcut in wrap_lap has to leave
    // these cases with the same result.
    for (const double l : {2000.0, 1.0, 5003.27, 0.1, 0.0, -2000.0, inf, nan}) {
        // The nearest representable values on either side of the lap, where a comparison that is
        // off by one step would pick the wrong branch.
        const double below = std::nextafter(l, -inf);
        const double above = std::nextafter(l, inf);
        for (const double x : {0.0, -0.0, 1e-300, 0.5 * l, below, l, above, 1.5 * l, 2.0 * l - 1e-9, 2.0 * l,
                               std::nextafter(2.0 * l, -inf), 2.0 * l + 1.0, 7.25 * l, -1e-300, -0.5 * l, -below,
                               -l, -above, -1.5 * l, -7.25 * l, 123.456, -123.456, inf, -inf, nan}) {
            const double want = by_division(x, l);
            const double got = wrap_lap(x, l);
            // A NaN has many bit patterns, so here it is enough that both results are NaN.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << x << " in " << l;
            } else {
                // Comparing the bits tells -0.0 from 0.0, which == would take for equal. A
                // distance of -0.0 stays -0.0 in by_division.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << x << " in " << l;
            }
        }
    }
}

// Distances of many laps, as a speed sampler's unwrapped ones grow, are
// wrapped without the division too: the same remainder, bit for bit, on
// random distances and on the multiples of the lap and their neighbours.
TEST(CarTimingTracker, DistancesOfManyLapsWrapToTheDivisionsRemainder) {
    const double inf = std::numeric_limits<double>::infinity();
    // A fixed start makes each run try the same distances. It must not be zero, since the shifts
    // and exclusive-ors below would then give zero for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The upper 53 bits over 2^53 give a value in [0, 1) that a double holds exactly.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    // 3.0e-310 is below the smallest normal double, so its arithmetic has fewer bits to work with.
    // 1.0e300 times the largest factor, about 2^21, is near 2e306 and does not overflow.
    for (const double l : {5003.27, 1000.0, 2437.918273645, 0.1, 3.0e-310, 1.0e300, 7.0}) {
        std::vector<double> xs;
        for (int i = 0; i < 40'000; ++i) {
            xs.push_back(l * std::exp2(1.0 + 20.0 * uniform()));   // from two laps to past 2^20
            xs.push_back(l * (2.0 + 30.0 * uniform()));             // the few laps a sampler sees
        }
        // The last three are 2^20 and its two neighbours, so a change of method at that many laps
        // would be tried on both sides.
        for (const double n : {2.0, 3.0, 4.0, 7.0, 12.0, 1023.0, 1048575.0, 1048576.0, 1048577.0}) {
            // The product is rounded, so it can fall just below or above the true multiple. The
            // remainder is then either nearly a whole lap or nearly zero, which is why the
            // neighbours are tried as well.
            const double x = n * l;
            for (const double y : {x, std::nextafter(x, -inf), std::nextafter(x, inf),
                                   std::nextafter(std::nextafter(x, inf), inf)}) {
                xs.push_back(y);
            }
        }
        for (const double x : xs) {
            const double want = by_division(x, l);
            const double got = wrap_lap(x, l);
            // An assertion rather than an expectation, so that one wrong remainder ends the test
            // instead of reporting up to 80,036 distances for each lap length.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
                << std::hexfloat << x << " in " << l;
        }
    }
}

TEST(CarTimingTracker, BinsAreAboutTwentyFiveMetresWithinOneAndFourHundred) {
    struct Case {
        double lap;
        std::uint64_t bins;
        double length;
    };
    // 5000 / 25 gives 200 bins. 12000 / 25 would give 480, which is held to 400 and makes each bin
    // 30 m long. 10 / 25 is less than one bin and is raised to 1, as long as the lap.
    for (const Case c : {Case{5000.0, 200, 25.0}, Case{12000.0, 400, 30.0}, Case{10.0, 1, 10.0}}) {
        Timing timing;
        timing.step(20.0, {on_track(0, 0, 1.0)}, c.lap);
        EXPECT_EQ(timing.tracker.bin_count, c.bins) << c.lap;
        EXPECT_DOUBLE_EQ(timing.tracker.bin_length, c.length) << c.lap;
        EXPECT_EQ(timing.record(0).bins.size(), c.bins);
    }
}

TEST(CarTimingTracker, CrossingTheLineWritesInterpolatedCrossingsOnTheNextLap) {
    Timing timing;
    timing.step(20.0, {on_track(0, 3, 980.0)});
    // The row still reports 3 laps although the distance has wrapped, so the fourth lap must come
    // from the tracker seeing the line crossed, not from the row's count.
    timing.step(20.5, {on_track(0, 3, 40.0)});  // 60 m in 0.5 s over the line
    const CarTimingRecord& car = timing.record(0);
    EXPECT_EQ(car.lap_counter, 4);
    ASSERT_EQ(car.bins[0].count, 1);
    ASSERT_EQ(car.bins[1].count, 1);
    // The line is 20 m into the 60 m step, so it is crossed at about 20.167 s. The point at 25 m
    // is 45 m into it and is crossed at 20.375 s. Both belong to the lap that begins at the line.
    EXPECT_DOUBLE_EQ(car.bins[0].crossings[0].time, 20.0 + 0.5 * 20.0 / 60.0);
    EXPECT_DOUBLE_EQ(car.bins[1].crossings[0].time, 20.0 + 0.5 * 45.0 / 60.0);
    EXPECT_EQ(car.bins[0].crossings[0].lap, 4);
    EXPECT_EQ(car.bins[1].crossings[0].lap, 4);
    ASSERT_TRUE(car.last_crossing);
    EXPECT_EQ(car.last_crossing->bin, 1U);
    // Only the points at 0 and 25 m lie in the step from 980 to 1040 m. The starting sample writes
    // no crossing of its own.
    EXPECT_EQ(timing.crossings(0), 2U);
}

TEST(CarTimingTracker, BackwardJitterStandsStillAndALongerStepBackEmptiesTheLog) {
    Timing timing;
    timing.step(20.0, {on_track(0, 0, 100.0)});
    timing.step(20.5, {on_track(0, 0, 130.0)});
    // The one crossing is the point at 125 m. The start at 100 m is a point too, but a car's first
    // sample crosses nothing.
    ASSERT_EQ(timing.crossings(0), 1U);

    timing.step(21.0, {on_track(0, 0, 128.5)});  // 1.5 m back
    EXPECT_TRUE(timing.record(0).stopped);
    EXPECT_TRUE(timing.record(0).movement_valid);
    // The kept sample stays at 130 m instead of following the car back. If it followed, a car
    // could creep backwards in small steps without any of them being seen as a jump.
    EXPECT_DOUBLE_EQ(timing.record(0).last_sample->distance, 130.0);
    EXPECT_EQ(timing.crossings(0), 1U);
    EXPECT_EQ(timing.record(0).lap_counter, 0) << "jitter near a point is not a lap";

    // Only 1.5 m from the previous row, but 3 m from the kept 130 m, and that is the step judged.
    // It is too long for jitter, so the movement is invalid and the crossings go.
    timing.step(21.5, {on_track(0, 0, 127.0)});  // 3 m back from the kept sample
    EXPECT_FALSE(timing.record(0).movement_valid);
    EXPECT_EQ(timing.crossings(0), 0U);
    EXPECT_FALSE(timing.record(0).last_crossing);
}

TEST(CarTimingTracker, JitterJustBeforeTheLineDoesNotCountALap) {
    Timing timing;
    timing.step(20.0, {on_track(0, 5, 2.0)});
    // Read as forward movement, 2 m to 999 m would be 997 m. It must be taken the short way round,
    // as 3 m back, or the tracker would place the car almost a lap further on.
    timing.step(20.5, {on_track(0, 5, 999.0)});  // 3 m back over the line is a jump
    // Small steps back near the end of the lap must not be taken for a passage over the line, so
    // the count stays at the 5 the rows report.
    timing.step(21.0, {on_track(0, 5, 998.5)});  // then 0.5 m of jitter
    EXPECT_EQ(timing.record(0).lap_counter, 5);
}

TEST(CarTimingTracker, FramesCloserThanFiftyMillisecondsKeepTheLastSample) {
    Timing timing;
    timing.step(20.0, {on_track(0, 0, 100.0)});
    // 0.03 s after the kept sample. Neither its time nor its distance is replaced, so the two
    // still belong together when a later frame is measured against them.
    timing.step(20.03, {on_track(0, 0, 101.0)});
    EXPECT_DOUBLE_EQ(timing.record(0).last_sample->time, 20.0);
    EXPECT_DOUBLE_EQ(timing.record(0).last_sample->distance, 100.0);
}

TEST(CarTimingTracker, PitVisitsAreTimedToTheMillisecondAndEarlyEntriesAreNotCounted) {
    Timing timing;
    timing.step(100.0, {on_track(0, 4, 500.0)});
    // The flag comes on at 100.0004 s and is gone at 162.5 s. The raw difference is 62.4996 s, and
    // rounding to the millisecond gives the 62.5 expected below.
    timing.step(100.0004, {on_pit_road(on_track(0, 4, 500.0))});
    timing.step(162.5, {on_track(0, 4, 520.0)});
    const auto visit = last_pit_visit(timing.tracker, 0);
    ASSERT_TRUE(visit);
    EXPECT_TRUE(visit->valid);
    EXPECT_DOUBLE_EQ(visit->duration_s, 62.5);
    // With 4 laps completed the car is on its fifth, and the visit carries that lap number, while
    // the exit lap below is the completed count, 4. The two numbers follow different conventions
    // and must not be compared directly.
    EXPECT_EQ(visit->lap, 5U);
    EXPECT_EQ(timing.record(0).pit_visit_count, 1);
    const auto exit = last_pit_exit_lap(timing.tracker, 0);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->lap, 4U);
    // The car's latest row still has the 4 completed laps it left the pits with, so the exit
    // belongs to the lap it is on.
    EXPECT_TRUE(exit->is_current_lap);

    Timing early;
    early.step(5.0, {on_track(0, 0, 10.0)});
    // This entry comes 8 s into the session. The visit lasts 32 s and is seen to end, yet it is
    // neither counted nor kept as the last visit.
    early.step(8.0, {on_pit_road(on_track(0, 0, 10.0))});
    early.step(40.0, {on_track(0, 0, 60.0)});
    EXPECT_EQ(early.record(0).pit_visit_count, 0);
    EXPECT_FALSE(last_pit_visit(early.tracker, 0));
}

TEST(CarTimingTracker, ADriverChangeInTheSameSlotStartsTheCarOver) {
    Timing timing;
    timing.step(20.0, {on_track(0, 0, 100.0)});
    timing.step(20.5, {on_track(0, 0, 130.0)});
    ASSERT_EQ(timing.crossings(0), 1U);
    // Copied as a number, because the record itself is changed by the next step.
    const std::uint64_t continuity = timing.record(0).continuity_epoch;

    (*timing.roster)[0] = racer(0, 555);
    // For the same driver this step would cross the point at 150 m. The new driver's record starts
    // with this sample, so no crossing is written and the earlier one at 125 m is gone.
    timing.step(21.0, {on_track(0, 0, 160.0)});
    EXPECT_EQ(timing.crossings(0), 0U) << "the first sample of the new driver has nothing to compare with";
    // The epoch goes up instead of starting again at its first value, so anything that remembered
    // the old one can tell that the car was started over.
    EXPECT_GT(timing.record(0).continuity_epoch, continuity);
    EXPECT_EQ(timing.record(0).opponent_slot_key, opponent_slot_key(timing.roster, 0));
}

// What a record holds that the frames decide, for comparing two trackers.
void expect_same_records(const CarTimingTracker& a, const CarTimingTracker& b, const std::string& at) {
    // A failed assertion leaves only this helper, not the test that called it, so the caller goes
    // on to its next comparison.
    ASSERT_EQ(a.records.size(), b.records.size()) << at;
    ASSERT_EQ(a.frame_counter, b.frame_counter) << at;
    for (const auto& [car, x] : a.records) {
        // Checked before the lookup below, which would throw for a car that only one tracker
        // holds.
        ASSERT_TRUE(b.records.contains(car)) << at << " car " << car;
        const CarTimingRecord& y = b.records.at(car);
        EXPECT_EQ(x.identity_epoch, y.identity_epoch) << at << " car " << car;
        EXPECT_EQ(x.continuity_epoch, y.continuity_epoch) << at << " car " << car;
        EXPECT_EQ(x.lap_counter, y.lap_counter) << at << " car " << car;
        EXPECT_EQ(x.opponent_slot_key, y.opponent_slot_key) << at << " car " << car;
        EXPECT_EQ(x.traffic_slot_key, y.traffic_slot_key) << at << " car " << car;
        EXPECT_EQ(x.movement_valid, y.movement_valid) << at << " car " << car;
        EXPECT_EQ(x.lap_reconciled, y.lap_reconciled) << at << " car " << car;
        EXPECT_EQ(x.pit_state, y.pit_state) << at << " car " << car;
        EXPECT_EQ(x.last_pit_visit, y.last_pit_visit) << at << " car " << car;
        ASSERT_EQ(x.last_sample.has_value(), y.last_sample.has_value()) << at << " car " << car;
        if (x.last_sample) {
            EXPECT_EQ(x.last_sample->distance, y.last_sample->distance) << at << " car " << car;
            EXPECT_EQ(x.last_sample->clean, y.last_sample->clean) << at << " car " << car;
            EXPECT_EQ(x.last_sample->comparable, y.last_sample->comparable) << at << " car " << car;
        }
        ASSERT_EQ(x.bins.size(), y.bins.size()) << at << " car " << car;
        for (std::size_t bin = 0; bin < x.bins.size(); ++bin) {
            ASSERT_EQ(x.bins[bin].count, y.bins[bin].count) << at << " car " << car << " bin " << bin;
            // Only the first count entries of a bin are compared; what lies beyond them is not
            // part of the log.
            for (std::size_t i = 0; i < x.bins[bin].count; ++i) {
                const BinCrossing& p = x.bins[bin].crossings[i];
                const BinCrossing& q = y.bins[bin].crossings[i];
                EXPECT_TRUE(p.time == q.time && p.identity_epoch == q.identity_epoch &&
                            p.continuity_epoch == q.continuity_epoch && p.lap == q.lap && p.clean == q.clean &&
                            p.usable == q.usable)
                    << at << " car " << car << " bin " << bin;
            }
        }
    }
}

// A frame's rows are judged and updated one car at a time, each row's slot
// keys read where the tracker keeps them for a shared roster: the records
// must be the ones the looked-up keys give, whatever the rows' order, through
// driver changes, pit visits, cars that come and go on either side of the
// indexed range, and a clock that goes back and restarts the timing (the kept
// keys survive it; the looked-up ones never were the tracker's).
TEST(CarTimingTracker, RecordsDoNotDependOnTheRowsOrderOrWhereTheKeysAreKept) {
    TimingRoster roster = roster_of(64);
    roster.push_back(racer(200));
    // Taken once and not renewed at the driver change further down, so the trackers must notice
    // that change by the slot's key and not by a new session identity.
    const auto session = timing_session_of(roster);
    CarTimingTracker kept;
    CarTimingTracker looked_up;
    CarTimingTracker reversed;
    for (CarTimingTracker* tracker : {&kept, &looked_up, &reversed}) {
        tracker->session_identity = session;
        set_competition_gate(*tracker, true);
    }
    SharedRoster shared{roster};
    // The eighth time, 10.0, is earlier than the 23.0 before it and restarts the timing. The five
    // frames from there on are the ones the counter shows at the end.
    const std::vector<double> times = {20.0, 20.5, 21.0, 21.5, 22.0, 22.5, 23.0, 10.0, 10.5, 11.0, 11.5, 12.0};
    for (std::size_t f = 0; f < times.size(); ++f) {
        std::vector<ScoringRow> rows;
        for (const std::uint32_t car : {0U, 1U, 2U, 3U, 63U, 200U}) {
            if (car == 3 && f >= 4 && f < 6) continue;    // leaves, and comes back
            if (car == 200 && f >= 5 && f < 9) continue;  // above the indexed range
            // The distance grows by 37 m a frame and reaches at most 100 + 407 + 200 = 707 m, so
            // no car crosses the line, while the reported laps still rise by one every four
            // frames. The trackers must settle that disagreement alike.
            ScoringRow row = on_track(car, static_cast<std::uint32_t>(f / 4), std::fmod(100.0 + 37.0 * f + car, kLap));
            // On pit road in the frames at 21.0 and 21.5 s and off it at 22.0 s, so a whole visit
            // fits in before the clock goes back.
            if (car == 1 && (f == 2 || f == 3)) row = on_pit_road(row);
            if (car == 2 && f == 6) row.surface = live::kSurfaceOffTrack;
            rows.push_back(row);
        }
        if (f == 3) {
            // A driver change: the shared roster is a new one, as the live side publishes it.
            roster[2] = racer(2, 777);
            shared = SharedRoster{roster};
        }
        const auto at = "frame " + std::to_string(f);
        update_car_timing(kept, kIdentity, snapshot(times[f], rows), shared);
        // This tracker gets a new copy of the roster each frame, so it has no shared roster whose
        // kept keys it could read.
        update_car_timing(looked_up, kIdentity, snapshot(times[f], rows), std::optional<TimingRoster>(roster));
        // The snapshots above took their own copies of the rows, so turning the list round here
        // changes only what the third tracker sees.
        std::ranges::reverse(rows);
        update_car_timing(reversed, kIdentity, snapshot(times[f], rows), shared);
        expect_same_records(kept, looked_up, at);
        expect_same_records(kept, reversed, at);
        for (const auto& [car, record] : kept.records) {
            // Equal records could still share a wrong key, so the keys are also compared with ones
            // worked out from the current roster.
            EXPECT_EQ(record.opponent_slot_key, opponent_slot_key(std::optional<TimingRoster>(roster), car)) << at;
            EXPECT_EQ(record.traffic_slot_key, traffic_slot_key(std::optional<TimingRoster>(roster), car)) << at;
        }
    }
    // Car 200 was away while the clock went back and returned at the tenth frame, so this record
    // was made after the restart.
    EXPECT_TRUE(kept.records.contains(200));
    EXPECT_EQ(kept.frame_counter, 5U) << "the clock went back at the eighth frame";
}

// The kept keys are compared a word at a time: a difference in any of the
// digest's four words is a new driver (a fresh record) or a new slot (the
// identity broken), and none is neither.
TEST(CarTimingTracker, AKeyThatDiffersInAnyWordIsAnotherKey) {
    // In words of eight bytes, 0 and 7 are the ends of the first word and 8 and 15 those of the
    // second; 16 begins the third, and 24 and 31 are the ends of the fourth.
    for (const std::size_t byte : {0U, 7U, 8U, 15U, 16U, 24U, 31U}) {
        for (const bool opponent : {true, false}) {
            Timing timing;
            timing.step(20.0, {on_track(0, 0, 100.0)});
            timing.step(20.5, {on_track(0, 0, 130.0)});
            ASSERT_EQ(timing.crossings(0), 1U);
            // A copy, since the step below changes the record in place and the old epochs are
            // needed afterwards.
            const CarTimingRecord before = timing.record(0);
            CarTimingRecord& record = timing.tracker.records.at(0);
            auto& key = opponent ? record.opponent_slot_key : record.traffic_slot_key;
            // Changing one bit of the stored key, with the roster left alone, makes the next step
            // find a key that differs from the one it kept.
            ASSERT_TRUE(key);
            (*key)[byte] = static_cast<std::uint8_t>((*key)[byte] ^ 0x40);
            timing.step(21.0, {on_track(0, 0, 160.0)});
            const CarTimingRecord& after = timing.record(0);
            if (opponent) {
                // Another opponent key starts the car over, so the crossing at 125 m is lost and
                // this sample has nothing before it.
                EXPECT_EQ(timing.crossings(0), 0U) << byte;
                EXPECT_GT(after.continuity_epoch, before.continuity_epoch) << byte;
            } else {
                // Another slot key alone keeps the log: the point at 125 m remains and the one at
                // 150 m is added. Only the identity epoch goes up.
                EXPECT_EQ(timing.crossings(0), 2U) << byte;
                EXPECT_GT(after.identity_epoch, before.identity_epoch) << byte;
            }
            // Either way the altered key is replaced by the roster's, so the next frame would not
            // see a change again.
            EXPECT_EQ(after.opponent_slot_key, opponent_slot_key(timing.roster, 0)) << byte;
            EXPECT_EQ(after.traffic_slot_key, traffic_slot_key(timing.roster, 0)) << byte;
        }
    }
    // The other half of the rule: with both keys untouched, a step moves neither epoch.
    Timing same;
    same.step(20.0, {on_track(0, 0, 100.0)});
    const CarTimingRecord before = same.record(0);
    same.step(20.5, {on_track(0, 0, 130.0)});
    EXPECT_EQ(same.record(0).identity_epoch, before.identity_epoch);
    EXPECT_EQ(same.record(0).continuity_epoch, before.continuity_epoch);
}

TEST(CarTimingTracker, TooManyRowsOrARepeatedCarDropEveryRecord) {
    std::vector<ScoringRow> sixty_five;
    // One row more than 64, each with a car index of its own, so it is the number of rows that is
    // refused and not a repeat.
    for (std::uint32_t car = 0; car < 65; ++car) sixty_five.push_back(on_track(car, 0, 10.0 * car));
    std::vector<ScoringRow> repeated{on_track(1, 0, 10.0), on_track(1, 0, 20.0)};
    for (const auto& rows : {sixty_five, repeated}) {
        Timing timing;
        timing.step(20.0, {on_track(0, 0, 100.0), on_track(1, 0, 200.0)});
        // Both records must exist first; otherwise an empty table after the bad frame would prove
        // nothing.
        ASSERT_EQ(timing.tracker.records.size(), 2U);
        timing.step(20.5, rows);
        EXPECT_TRUE(timing.tracker.records.empty());
    }
}

TEST(CarTimingTracker, RecordsAreFoundByCarIndexAboveAndBelowTheIndexedRange) {
    CarRecordTable table;
    // Added out of order, so the ascending order checked below has to come from the table and not
    // from the order of insertion.
    for (const std::uint32_t car : {200U, 5U, 127U, 128U, 0U, 4'000'000U}) {
        CarTimingRecord record;
        record.lap_counter = static_cast<std::int32_t>(car % 1000);
        EXPECT_TRUE(table.emplace(car, record).second) << car;
    }
    // The table refuses a second record for car 5 and keeps the first.
    EXPECT_FALSE(table.try_emplace(5).second) << "a car has one record";
    std::vector<std::uint32_t> order;
    for (const auto& [car, record] : table) order.push_back(car);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 5, 127, 128, 200, 4'000'000}));
    table.erase_if([](const auto& entry) { return entry.first == 5 || entry.first == 200; });
    // The counts written before the removal must still be found under the same cars, so erasing
    // may not shift a record to another index.
    for (const std::uint32_t car : {0U, 127U, 128U, 4'000'000U}) {
        ASSERT_TRUE(table.contains(car)) << car;
        EXPECT_EQ(table.at(car).lap_counter, static_cast<std::int32_t>(car % 1000)) << car;
    }
    // 5 and 200 were removed; 6 and 129 were never added. Both kinds must read as absent.
    for (const std::uint32_t car : {5U, 200U, 6U, 129U}) EXPECT_EQ(table.find(car), table.end()) << car;
    EXPECT_THROW((void)table.at(5), std::out_of_range);
    table.clear();
    EXPECT_FALSE(table.contains(0));
}

TEST(CarTimingTracker, ARepeatedSessionTimeChangesNothingAndAClockGoingBackStartsOver) {
    Timing timing;
    timing.step(20.0, {on_track(0, 0, 100.0)});
    timing.step(20.5, {on_track(0, 0, 130.0)});
    const std::uint32_t frames = timing.tracker.frame_counter;
    // The same time with another distance: the frame is ignored as a whole, so the sample stays at
    // 130 m and the counter does not move.
    timing.step(20.5, {on_track(0, 0, 140.0)});
    EXPECT_EQ(timing.tracker.frame_counter, frames);
    EXPECT_DOUBLE_EQ(timing.record(0).last_sample->distance, 130.0);

    timing.step(10.0, {on_track(0, 0, 150.0)});
    // The frame that brings the earlier time is itself the first of the new count.
    EXPECT_EQ(timing.tracker.frame_counter, 1U);
    EXPECT_EQ(timing.crossings(0), 0U);
}

TEST(CarTimingTracker, UnusableClockOrTrackLength) {
    Timing timing;
    timing.step(20.0, {on_track(0, 0, 100.0)});
    const std::uint64_t continuity = timing.record(0).continuity_epoch;
    ScoringSnapshot no_clock = snapshot(20.5, {on_track(0, 0, 130.0)});
    no_clock.clock_kind = kClockUnavailable;
    update_car_timing(timing.tracker, kIdentity, no_clock, timing.roster);
    // Without a clock the car keeps its record but loses its sample, and the continuity epoch
    // rises by exactly one, so later movement is not joined to what came before the break.
    EXPECT_FALSE(timing.record(0).last_sample);
    EXPECT_EQ(timing.record(0).continuity_epoch, continuity + 1);

    // Too short, too long and not a number. The first of them clears the table; for the other two
    // the check is that no record is created. The distance of 0.2 m fits even the shortest lap.
    for (const double lap : {0.5, 150000.0, std::nan("")}) {
        timing.step(21.0, {on_track(0, 0, 0.2)}, lap);
        EXPECT_TRUE(timing.tracker.records.empty()) << lap;
        EXPECT_FALSE(timing.tracker.clock_valid);
    }
}

TEST(CarTimingTracker, TheGapAtAPointIsTheDifferenceOfTheCrossingTimes) {
    // Car 1 runs the same line as car 0, 1.25 s later, both at 50 m/s.
    Timing timing;
    for (int i = 0; i <= 40; ++i) {
        const double t = 30.0 + 0.1 * i;
        // Car 1 starts 62.5 m behind, and 62.5 / 50 is 1.25 s. The point at 425 m, for instance,
        // is passed at 32.5 s by car 0 and at 33.75 s by car 1. Most points fall inside a step, so
        // the times rely on interpolation.
        timing.step(t, {on_track(0, 0, 300.0 + 50.0 * (t - 30.0)), on_track(1, 0, 237.5 + 50.0 * (t - 30.0))});
    }
    const auto same = same_lap_crossings(timing.tracker, 0, 1);
    ASSERT_TRUE(same);
    EXPECT_NEAR(same->b.time - same->a.time, 1.25, 1e-9);
    EXPECT_TRUE(same->a.usable);
    EXPECT_TRUE(same->a.clean);
}

TEST(CarTimingTracker, ADistanceNotMadeFromTheFramesLapFractionIsNotTrusted) {
    auto fractions = std::make_shared<std::vector<live::ChannelCheck>>(64);
    Timing timing;
    // The tracker shares this vector with the test, so a fraction written by the lambda below is
    // what the next step reads, without setting the pointer again.
    timing.tracker.fraction_frame = fractions;
    const auto from_fraction = [&](double t, float fraction, double metres) {
        (*fractions)[0] = live::ChannelCheck::valid_f32(fraction);
        ScoringRow row = on_track(0, 0, metres);
        row.distance_kind = kDistanceFromFraction;
        timing.step(t, {row});
    };
    const auto metres = [](float fraction) {
        // The product is narrowed to float before it is widened again, the same rounding
        // iracing_frame uses. A distance worked out in double alone would differ in its last
        // digits from the one a frame carries.
        return static_cast<double>(static_cast<float>(static_cast<double>(fraction) * kLap));
    };
    from_fraction(20.0, 0.1f, metres(0.1f));
    from_fraction(20.5, 0.13f, metres(0.13f));
    EXPECT_EQ(timing.crossings(0), 1U);
    EXPECT_TRUE(timing.record(0).last_crossing->crossing.usable);
    const std::uint64_t epoch = timing.record(0).identity_epoch;

    // The fraction says 160 m and the row says 160.25 m. The step still crosses the point at 150
    // m, but that crossing is marked unusable, the sample cannot be compared, and the identity
    // epoch goes up.
    from_fraction(21.0, 0.16f, metres(0.16f) + 0.25);  // a different sample's distance
    EXPECT_GT(timing.record(0).identity_epoch, epoch);
    EXPECT_FALSE(timing.record(0).last_sample->comparable);
    EXPECT_FALSE(timing.record(0).last_crossing->crossing.usable);
}

TEST(CarTimingTracker, TheSpeedSamplerMarksACarHaltedAfterThreeQuartersOfASecondBelowEightMetresASecond) {
    Timing timing;
    double d = 100.0;
    // The distance is advanced inside the call, 5 m every 0.1 s, so after eleven frames the car is
    // at 155 m and the time is 21.0 s.
    for (int i = 0; i <= 10; ++i) timing.step(20.0 + 0.1 * i, {on_track(0, 0, d += 5.0)});  // 50 m/s
    ASSERT_TRUE(window_speed(timing.record(0), 21.0));
    EXPECT_NEAR(*window_speed(timing.record(0), 21.0), 50.0, 1e-9);
    EXPECT_FALSE(timing.record(0).speed_sampler.halted);

    std::optional<double> slow_since;
    for (int i = 1; i <= 20; ++i) {
        const double t = 21.0 + 0.1 * i;
        timing.step(t, {on_track(0, 0, d += 0.3)});  // 3 m/s
        const auto speed = window_speed(timing.record(0), t);
        // The car turning slow starts a new window.
        if (speed && *speed < 8.0 && !slow_since) slow_since = t;
        // Checked at every frame, so a mark that comes too early fails as well as one that comes
        // late. With frames 0.1 s apart the car is first expected to be halted 0.8 s after it was
        // first seen slow.
        EXPECT_EQ(timing.record(0).speed_sampler.halted, slow_since && t - *slow_since >= 0.749999999) << i;
    }
    EXPECT_TRUE(timing.record(0).speed_sampler.halted);
    EXPECT_TRUE(timing.record(0).slow);
    EXPECT_TRUE(car_is_slow(timing.tracker, 0));
    for (int i = 1; i <= 5; ++i) timing.step(22.2 + 0.1 * i, {on_track(0, 0, d += 2.0)});  // 20 m/s
    EXPECT_FALSE(timing.record(0).speed_sampler.halted);
}

TEST(CarTimingTracker, SlotKeysNeedTheRosterFieldsTheyDigest) {
    const std::optional<TimingRoster> full = TimingRoster{racer(3)};
    EXPECT_TRUE(traffic_slot_key(full, 3));
    EXPECT_TRUE(opponent_slot_key(full, 3));
    // Both keys are digests over the same entry, so they may differ only because each has a prefix
    // of its own.
    EXPECT_NE(*traffic_slot_key(full, 3), *opponent_slot_key(full, 3));
    EXPECT_FALSE(traffic_slot_key(full, 4));
    EXPECT_FALSE(opponent_slot_key(std::nullopt, 3));

    TimingRosterEntry pace = racer(3);
    pace.is_pace_car = true;
    TimingRosterEntry no_class = racer(3);
    no_class.car_class_id = 0;
    TimingRosterEntry no_account = racer(3, -1);
    // A pace car, a class of 0 and a negative account each rule out an opponent key, while the
    // traffic key needs none of these to be in order.
    for (const TimingRosterEntry& entry : {pace, no_class, no_account}) {
        EXPECT_FALSE(opponent_slot_key(TimingRoster{entry}, 3));
        EXPECT_TRUE(traffic_slot_key(TimingRoster{entry}, 3));
    }
    EXPECT_FALSE(opponent_slot_key(TimingRoster{racer(3), racer(3)}, 3)) << "a car listed twice has no key";
}

// The keys are kept per car between calls: a changed entry must give the
// digest of its new fields at once, and the old one again when it comes back.
TEST(CarTimingTracker, SlotKeysFollowEveryChangeOfTheEntry) {
    // The digest is taken over the prefix with the text directly after it, with no separator. The
    // expected texts are written out in full here, so a change in how a field is spelled changes
    // the key and is caught.
    const auto digest = [](std::string_view prefix, std::string_view text) {
        return core::sha256(std::string(prefix) + std::string(text));
    };
    const std::optional<TimingRoster> first = TimingRoster{racer(3)};
    EXPECT_EQ(*opponent_slot_key(first, 3),
              digest("divuved-opponent-slot-v1", "3|Some(7)|Some(3)|Some(\"3\")|Some(1003)"));
    EXPECT_EQ(*traffic_slot_key(first, 3), digest("divuved-traffic-slot-v1", "3|Some(7)|Some(3)|Some(\"3\")|Some(1003)"));

    TimingRosterEntry driver = racer(3, 2000);
    TimingRosterEntry car = racer(3);
    car.car_id = 8;
    TimingRosterEntry cls = racer(3);
    cls.car_class_id = 4;
    TimingRosterEntry number = racer(3);
    // The quote inside the number has to be escaped in the digested text, where the field is
    // itself in quotes.
    number.car_number = "3\"";
    TimingRosterEntry no_number = racer(3);
    // A missing number is written as None and still gives a key, unlike the class and account
    // values refused in the test before.
    no_number.car_number.reset();
    const struct {
        TimingRosterEntry entry;
        std::string_view text;
    } cases[] = {
        {driver, "3|Some(7)|Some(3)|Some(\"3\")|Some(2000)"},
        {car, "3|Some(8)|Some(3)|Some(\"3\")|Some(1003)"},
        {cls, "3|Some(7)|Some(4)|Some(\"3\")|Some(1003)"},
        {number, "3|Some(7)|Some(3)|Some(\"3\\\"\")|Some(1003)"},
        {no_number, "3|Some(7)|Some(3)|None|Some(1003)"},
    };
    for (const auto& c : cases) {
        // Car 3 is second in this roster, so the key must be found by the entry's car index and
        // not by its position.
        const std::optional<TimingRoster> changed = TimingRoster{racer(0), c.entry};
        EXPECT_EQ(*opponent_slot_key(changed, 3), digest("divuved-opponent-slot-v1", c.text)) << c.text;
        EXPECT_EQ(*traffic_slot_key(changed, 3), digest("divuved-traffic-slot-v1", c.text)) << c.text;
        const RosterIndex entries(changed);
        EXPECT_EQ(opponent_slot_key(entries, 3), opponent_slot_key(changed, 3)) << c.text;
        EXPECT_EQ(traffic_slot_key(entries, 3), traffic_slot_key(changed, 3)) << c.text;
        // Going back to the first roster in each round catches a kept key that is used again
        // without comparing the entry it was made from.
        EXPECT_EQ(*opponent_slot_key(first, 3), digest("divuved-opponent-slot-v1", "3|Some(7)|Some(3)|Some(\"3\")|Some(1003)"))
            << "back to the first entry";
    }

    const std::optional<TimingRoster> listed_twice = TimingRoster{racer(3), racer(5), racer(3)};
    const RosterIndex twice(listed_twice);
    EXPECT_FALSE(opponent_slot_key(twice, 3)) << "a car listed twice has no key";
    EXPECT_FALSE(traffic_slot_key(twice, 3));
    // The repeat spoils only the key of the car it concerns. Car 5 gets the same key as when it is
    // alone in the roster.
    EXPECT_EQ(opponent_slot_key(twice, 5), opponent_slot_key(TimingRoster{racer(5)}, 5));
    const std::optional<TimingRoster> none;
    EXPECT_FALSE(opponent_slot_key(RosterIndex(none), 5));
}

TEST(CarTimingTracker, ProgressLookups) {
    Timing timing;
    timing.step(20.0, {on_track(0, 2, 400.0)});
    timing.step(20.5, {on_track(0, 2, 425.0)});
    // Two completed laps and 425 of 1000 m give 2.425.
    EXPECT_DOUBLE_EQ(*tracked_progress(timing.tracker, on_track(0, 2, 425.0), 20.5, kLap), 2.425);
    EXPECT_FALSE(tracked_progress(timing.tracker, on_track(0, 2, 425.0), 20.6, kLap)) << "older than the frame";
    EXPECT_DOUBLE_EQ(*race_progress(timing.tracker, on_track(0, 2, 425.0), kLap), 2.425);
    // Car 9 has no record, so the answer comes from its row. A distance of a full lap wraps to 0
    // and adds nothing, giving 7.0 and not 8.0.
    EXPECT_DOUBLE_EQ(*race_progress(timing.tracker, on_track(9, 7, kLap), kLap), 7.0);

    // Three laps and 10 m are 3.01, only 20 m beyond the 2.99 it is compared with.
    EXPECT_DOUBLE_EQ(*plausible_progress(on_track(0, 3, 10.0), 2.99, kLap, 0.5), 3.01);
    // Taken literally this row is at 2.01, nearly a lap behind. With the lap the count has not yet
    // added it is at 3.01, which fits.
    EXPECT_DOUBLE_EQ(*plausible_progress(on_track(0, 2, 10.0), 2.99, kLap, 0.5), 3.01)
        << "the lap count lags the line";
    // The row is at 2.5, which is 400 m beyond 2.1. A lap more would be further off still, so
    // there is no answer.
    EXPECT_FALSE(plausible_progress(on_track(0, 2, 500.0), 2.1, kLap, 0.5));
}

// ---- the frames of each simulator ---------------------------------------------------

live::PerCarEntry frame_car(std::uint16_t car, std::int32_t laps, float metres, bool pit) {
    // Holds only what both simulators' frames supply. The surface and the in-world reading stay
    // unset here, and iracing_frame adds them itself.
    live::PerCarEntry e;
    e.car_index = car;
    e.lap_completed = live::ChannelCheck::valid_i32(laps);
    e.lap_distance_m = live::ChannelCheck::valid_f32(metres);
    e.position = live::ChannelCheck::valid_u32(car + 1U);
    e.on_pit_road = live::ChannelCheck::valid_u32(pit ? 1 : 0);
    return e;
}

live::LiveFrame iracing_frame(double t, float fraction, bool pit) {
    live::LiveFrame frame = live::new_iracing_frame();
    frame.source = std::make_shared<live::FrameSource>();
    frame.session_num = 2;
    frame.track_length_m = kLap;
    auto block = std::make_shared<live::ScoringBlock>();
    block->session_time = t;
    // All 64 cars have a slot in the fractions, but only car 0 gets a valid reading.
    block->lap_fractions.assign(64, live::ChannelCheck{});
    block->lap_fractions[0] = live::ChannelCheck::valid_f32(fraction);
    // The metres are made from the same fraction that is stored above, so the tracker's comparison
    // of the two holds.
    live::PerCarEntry car = frame_car(0, 1, static_cast<float>(static_cast<double>(fraction) * kLap), pit);
    car.in_world = live::ChannelCheck::valid_u32(1);
    car.surface = live::ChannelCheck::valid_u32(pit ? live::kSurfaceInPitStall : live::kSurfaceOnTrack);
    block->cars.push_back(car);
    frame.scoring_block = block;
    return frame;
}

// Le Mans Ultimate scores at a few hertz and its rows carry native metres and
// the pit flag; it publishes no track surface or in-world reading per car.
live::LiveFrame lmu_frame(double t, float metres, bool pit) {
    live::LiveFrame frame = live::new_lmu_frame();
    auto source = std::make_shared<live::FrameSource>();
    source->simulator = live::SimulatorKind::lmu;
    frame.source = source;
    frame.session_num = 2;
    frame.session_time = t;
    frame.track_length_m = kLap;
    auto per_car = std::make_shared<live::PerCarBlock>();
    per_car->cars.push_back(frame_car(0, 1, metres, pit));
    frame.per_car = per_car;
    auto roster = std::make_shared<live::CarRoster>();
    // The entry has a number and a class but no car model, which is what later leaves the slot
    // without a traffic key.
    live::RosterEntry entry;
    entry.car_number = "7";
    entry.class_key = 9;
    roster->entries.push_back(entry);
    frame.roster = roster;
    return frame;
}

void step_frame(CarTimingTracker& tracker, const live::LiveFrame& frame, const std::optional<TimingRoster>& roster) {
    // The fractions must be those of the frame about to be timed, so they are set before the
    // update; old ones would make a correct distance look like another sample's.
    tracker.fraction_frame = lap_fractions_of(frame);
    update_car_timing(tracker, timing_frame_identity_of(frame), scoring_snapshot_of(frame), roster);
}

TEST(CarTimingFrames, IracingRowsAreTimedFromTheirLapFraction) {
    CarTimingTracker tracker;
    const std::optional<TimingRoster> roster = TimingRoster{racer(0)};
    tracker.session_identity = timing_session_of(*roster);
    step_frame(tracker, iracing_frame(20.0, 0.100f, false), roster);
    // From 100 to 130 m the car crosses the point at 125 m. The competition gate is not set in
    // this test, and the crossing is usable all the same.
    step_frame(tracker, iracing_frame(20.5, 0.130f, false), roster);
    const CarTimingRecord& car = tracker.records.at(0);
    ASSERT_TRUE(car.last_crossing);
    EXPECT_TRUE(car.last_crossing->crossing.usable);
    EXPECT_TRUE(car.traffic_slot_key);
}

TEST(CarTimingFrames, LeMansUltimateRowsKeepPitVisitsButNoCrossings) {
    CarTimingTracker tracker;
    const live::LiveFrame first = lmu_frame(100.0, 100.0f, false);
    const std::optional<TimingRoster> roster = timing_roster_of(first);
    ASSERT_TRUE(roster);
    // The missing key does not stop the car from having a record: the pit visit below is still
    // timed.
    EXPECT_FALSE(traffic_slot_key(roster, 0)) << "no car model is published to key the slot with";
    tracker.session_identity = timing_session_of(*roster);

    const ScoringSnapshot snap = scoring_snapshot_of(first);
    ASSERT_EQ(snap.rows.size(), 1U);
    EXPECT_EQ(snap.rows[0].distance_kind, kDistanceNative);
    // A surface that is not published arrives as not in the world, so this value does not mean
    // here that the car has left the track.
    EXPECT_EQ(snap.rows[0].surface, live::kSurfaceNotInWorld);

    step_frame(tracker, first, roster);
    step_frame(tracker, lmu_frame(100.2, 110.0f, false), roster);
    // Repeated scoring between two updates changes nothing.
    step_frame(tracker, lmu_frame(100.2, 110.0f, false), roster);
    // The step from 110 to 140 m passes the point at 125 m, yet no crossing may come of it. The
    // pit flag first seen here, at 101.0 s, and gone at 131.0 s gives the 30 s visit.
    step_frame(tracker, lmu_frame(101.0, 140.0f, true), roster);
    step_frame(tracker, lmu_frame(131.0, 160.0f, false), roster);
    const CarTimingRecord& car = tracker.records.at(0);
    EXPECT_FALSE(car.last_crossing);
    EXPECT_FALSE(car.last_sample);
    ASSERT_TRUE(car.last_pit_visit);
    EXPECT_DOUBLE_EQ(car.last_pit_visit->duration_s, 30.0);
}

// ---- a long race -------------------------------------------------------------------------

TEST(CarTimingReplay, SixtyCarsOverManyLapsWithPitStopsAndACarThatLeaves) {
    constexpr double kTrack = 4000.0;
    constexpr std::uint32_t kCars = 60;
    Timing timing;
    timing.roster = roster_of(kCars);
    // The constructor took the identity from its own roster of 64 cars, so it has to be taken
    // again from this one of 60.
    timing.tracker.session_identity = timing_session_of(*timing.roster);
    std::vector<double> progress(kCars);
    // One hundredth of a 4000 m lap puts 40 m between neighbours. The last car starts at 0.41 of a
    // lap, so no progress is negative when it is turned into an unsigned lap count.
    for (std::uint32_t car = 0; car < kCars; ++car) progress[car] = 1.0 - car * 0.01;
    const auto speed_of = [](std::uint32_t car) { return 60.0 - 0.05 * car; };
    // Cars 3, 13 and so on up to 53 stop. The car that leaves, 42, is not one of them, and neither
    // are 10 and 11, whose gap is followed.
    const auto in_pits = [](std::uint32_t car, double t) { return car % 10 == 3 && t >= 400.0 && t < 430.0; };
    const std::uint32_t leaver = 42;

    // Starts below zero so that a first count of 0 laps is not taken for a step back.
    std::vector<std::int32_t> laps_seen(kCars, -1);
    std::optional<double> last_gap;
    double t = 20.0;
    for (int frame = 0; frame < 5 * 60 * 12; ++frame) {  // twelve minutes of 5 Hz scoring
        t += 0.2;
        std::vector<ScoringRow> rows;
        for (std::uint32_t car = 0; car < kCars; ++car) {
            if (car == leaver && t > 300.0) continue;
            const bool pit = in_pits(car, t);
            // A car in the pits keeps its progress and sends the same distance for thirty seconds,
            // so its lap count has to hold still and then carry on.
            if (!pit) progress[car] += speed_of(car) * 0.2 / kTrack;
            const double whole = std::floor(progress[car]);
            ScoringRow row = on_track(car, static_cast<std::uint32_t>(whole), (progress[car] - whole) * kTrack);
            if (pit) row = on_pit_road(row);
            rows.push_back(row);
        }
        timing.step(t, rows, kTrack);

        for (std::uint32_t car = 0; car < kCars; ++car) {
            if (car == leaver && t > 300.0) {
                // The record must be gone in the very first frame without a row for the car, and
                // stay gone.
                EXPECT_FALSE(timing.tracker.records.contains(car));
                continue;
            }
            const CarTimingRecord& record = timing.record(car);
            // The tracker's lap count never runs ahead of or behind the car.
            EXPECT_EQ(record.lap_counter, static_cast<std::int32_t>(std::floor(progress[car])));
            EXPECT_GE(record.lap_counter, laps_seen[car]);
            laps_seen[car] = record.lap_counter;
        }
        // The gap between two neighbours moves smoothly, over the line too.
        if (const auto same = same_lap_crossings(timing.tracker, 10, 11)) {
            const double gap = same->b.time - same->a.time;
            if (last_gap) {
                // Following a neighbour from one frame to the next would show a crossing paired
                // with one from another lap as a jump of about a lap time, more than a minute.
                EXPECT_NEAR(gap, *last_gap, 0.01) << t;
            }
            last_gap = gap;
        }
    }
    // The comparison in the loop is skipped when there is no common crossing, so this makes sure
    // that it ran at all.
    ASSERT_TRUE(last_gap);
    EXPECT_EQ(timing.tracker.records.size(), kCars - 1);
    // Every pit-stopping car has one visit of thirty seconds.
    for (std::uint32_t car = 3; car < kCars; car += 10) {
        const auto visit = last_pit_visit(timing.tracker, car);
        ASSERT_TRUE(visit) << car;
        // Entry and exit are seen only at frames 0.2 s apart, so the duration may be off by one
        // frame, with a little room for the rounding of the summed times.
        EXPECT_NEAR(visit->duration_s, 30.0, 0.2001);
        EXPECT_EQ(timing.record(car).pit_visit_count, 1);
    }
    // 40 m apart at about 59.5 m/s, the follower losing 0.05 m/s.
    EXPECT_GT(*last_gap, 40.0 / 59.5);
    // Over twelve minutes the follower loses about 0.05 * 720 = 36 m. The gap grows from 40 m, or
    // 0.67 s, to about 76 m, or 1.3 s, between the two limits.
    EXPECT_LT(*last_gap, 2.0);
}

}  // namespace timing_test
}  // namespace zv::readout

namespace zv::readout {
namespace labels_test {

TEST(MakeBadge, FirstMakeNameInTheLowerCasedPath) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> badge;
    };
    const Case cases[] = {
        {"porsche911gt3cup", "POR"},      {"mercedesamggt3", "MER"},  {"amvantagegt4", "AST"},
        {"trucks\\silverado2015", "CHE"}, {"trucks\\ram", "RAM"},     {"trucks/ram", "RAM"},
        {"AudiR8", "AUD"},                {"", std::nullopt},         {std::nullopt, std::nullopt},
        {"unknowncar", std::nullopt},     {"ligierjsp320", "LIG"},    {"duqueined08", "DUQ"},
    };
    for (const Case& c : cases) EXPECT_EQ(make_abbreviation(c.path), c.badge) << c.path.value_or("(none)");
    // The answers kept for paths asked before are the search's, also after
    // more paths than are kept have come between.
    for (int i = 0; i < 100; ++i) {
        // A hundred different paths, half with a make in them and half without, so answers of both
        // kinds push out the ones kept earlier.
        const std::string path = (i % 2 == 0 ? "mazdamx5_" : "car_") + std::to_string(i);
        EXPECT_EQ(make_abbreviation(path), i % 2 == 0 ? std::optional<std::string>("MAZ") : std::nullopt) << path;
    }
    for (const Case& c : cases) EXPECT_EQ(make_abbreviation(c.path), c.badge) << c.path.value_or("(none)");
}

TimingRosterEntry model(std::uint32_t car, std::uint32_t car_id) {
    TimingRosterEntry entry;
    entry.car_idx = car;
    entry.car_id = car_id;
    return entry;
}

TEST(TyreBadge, OnlyForThePlayersModelFromTheSessionsCompoundNames) {
    // Cars 0 and 1 are the same model and car 2 is another. Car 3 has a compound below but no
    // entry here, so it has no model to compare.
    const std::optional<TimingRoster> roster = TimingRoster{model(0, 5), model(1, 5), model(2, 9)};
    const std::vector<CarCompound> per_car{{false, 0}, {false, 1}, {false, 0}, {true, 0}};
    const std::vector<TyreCompoundName> four{{0, "Soft"}, {1, "Medium"}, {2, "Hard"}, {3, "Wet"}};
    const auto badge = [&](std::span<const TyreCompoundName> compounds, std::uint8_t index) {
        // Works on a copy, so the calls after the lambda still find car 1 with the index 1 it has
        // in the table.
        std::vector<CarCompound> on = per_car;
        on[1] = {false, index};
        return tyre_class(roster, on, compounds, 1, 0);
    };
    EXPECT_EQ(badge(four, 0), TyreClass::soft);
    EXPECT_EQ(badge(four, 1), TyreClass::medium);
    EXPECT_EQ(badge(four, 2), TyreClass::hard);
    EXPECT_EQ(badge(four, 3), TyreClass::wet);
    EXPECT_EQ(badge(std::vector<TyreCompoundName>{{0, "Soft"}, {1, "Intermediate"}}, 1), TyreClass::other);
    const std::vector<TyreCompoundName> dry_wet{{0, "Dry"}, {1, "Wet"}};
    EXPECT_EQ(badge(dry_wet, 0), TyreClass::other) << "a single dry compound";
    EXPECT_EQ(badge(dry_wet, 1), TyreClass::wet);
    // An index with two different names has no single answer, so neither the first nor the last
    // name is used.
    EXPECT_EQ(badge(std::vector<TyreCompoundName>{{0, "Soft"}, {0, "Hard"}}, 0), TyreClass::other);
    // No compound in the list has index 7, so there is no name to go by.
    EXPECT_EQ(badge(four, 7), TyreClass::other);

    // Car 2 has index 0, which would be Soft for the player's model. From here on each call spoils
    // one argument of an otherwise good one, and each must end in other.
    EXPECT_EQ(tyre_class(roster, per_car, four, 2, 0), TyreClass::other) << "another model";
    EXPECT_EQ(tyre_class(roster, per_car, four, 3, 0), TyreClass::other) << "not in the roster";
    EXPECT_EQ(tyre_class(std::nullopt, per_car, four, 1, 0), TyreClass::other);
    EXPECT_EQ(tyre_class(roster, per_car, four, 1, std::nullopt), TyreClass::other);
    EXPECT_EQ(tyre_class(roster, {}, four, 1, 0), TyreClass::other) << "no per-car table";
}

}  // namespace labels_test
}  // namespace zv::readout
