/*
 * Feeds hand-made frames to the lap tracker one at a time and checks how it opens, closes and
 * times laps. Each frame carries its own clock, lap fraction and lap number, so no simulator or
 * real time is involved. The tracker keeps state between frames, so the order of the calls is part
 * of each case. A lap closed by a clean crossing first waits in `pending` for the simulator's
 * time, and reaches `last_closed` once that time or the crossing time is chosen.
 */
#include "live/lap_tracker.hpp"

#include <gtest/gtest.h>

namespace zv::live {
namespace {

// A frame as the tracker reads it: an observable sample on track, off pit road.
LiveFrame sample(double clock, float fraction, std::int32_t lap, ChannelCheck last_lap = ChannelCheck{}) {
    // One clock value serves as frame clock and session time, so the two agree but for the f32
    // rounding of the check. Tests that need a lost signal or a pit visit change the returned
    // frame before feeding it.
    LiveFrame f;
    f.frame_clock = clock;
    f.session_time = clock;
    f.session_time_check = ChannelCheck::valid_f32(static_cast<float>(clock));
    f.lap_fraction = ChannelCheck::valid_f32(fraction);
    f.lap_number = ChannelCheck::valid_i32(lap);
    f.last_lap_time = last_lap;
    f.on_track_tag = SignalTag::valid;
    f.on_track = true;
    f.pit_road_tag = SignalTag::valid;
    f.on_pit_road = false;
    f.step_observable = true;
    f.tick_rate = 60;
    return f;
}

// The second field is the number of missed ticks: a gap step with 4 there shows up as 4 in
// `open.missed_ticks`.
constexpr ObservationStep kNext{StepKind::next, 0, {}};

// The step is `next` however far the clock jumps, so a test can leap from 10.1 to 50.0 without
// marking a gap. Gap cases call `advance_lap_tracker` themselves.
void feed(LapTracker& tracker, const LiveFrame& frame) { advance_lap_tracker(tracker, frame, kNext); }

TEST(LapTracker, InterpolatesTheCrossingBetweenTwoFrames) {
    LapTracker tracker = new_lap_tracker(0, std::nullopt);
    feed(tracker, sample(100.0, 0.95f, 3));
    // From 0.95 to 0.05 is 0.10 of a lap, with the line halfway, so the crossing falls halfway
    // between 100.0 and 100.1.
    feed(tracker, sample(100.1, 0.05f, 4));
    ASSERT_TRUE(tracker.crossing_now);
    EXPECT_NEAR(tracker.crossing_clock, 100.05, 1e-6);  // the fractions are f32
    EXPECT_NEAR(tracker.open.start_clock, 100.05, 1e-6);
    EXPECT_TRUE(tracker.open.crossing_interpolated);
    EXPECT_EQ(tracker.open.flags, 0);  // a confirmed crossing: lap 3 became 4
    // The count follows the simulator's lap number, not the laps seen: it is 4 although only one
    // record was built.
    EXPECT_EQ(tracker.lap_count, 4);
    EXPECT_EQ(tracker.records_built, 1u);
}

TEST(LapTracker, ASkippedLapNumberClosesThePartialLapAndRestarts) {
    LapTracker tracker = new_lap_tracker(0, std::nullopt);
    feed(tracker, sample(10.0, 0.5f, 7));
    feed(tracker, sample(10.1, 0.6f, 9));
    ASSERT_TRUE(tracker.last_closed);
    EXPECT_TRUE(tracker.last_closed->partial);
    // A closed record lists the positions of the set bits, while the open lap holds them as a
    // mask: {0, 6} here is the same pair as 0b1000001 below.
    EXPECT_EQ(tracker.last_closed->flags, (std::vector<std::uint8_t>{0, 6}));
    EXPECT_EQ(tracker.open.start_lap_number, 9);
    EXPECT_EQ(tracker.open.flags, 0b1000001);  // started mid-lap, discontinuity
    EXPECT_EQ(tracker.restarts, 1u);

    // After a gap step the closed lap and the new start carry "gap" instead.
    LapTracker gapped = new_lap_tracker(0, std::nullopt);
    feed(gapped, sample(10.0, 0.5f, 7));
    advance_lap_tracker(gapped, sample(10.1, 0.6f, 9), ObservationStep{StepKind::gap, 5, {}});
    EXPECT_EQ(gapped.last_closed->flags, (std::vector<std::uint8_t>{0, 1}));

    // A lap number below the count restarts the open lap there.
    feed(tracker, sample(10.2, 0.6f, 5));
    EXPECT_EQ(tracker.open.start_lap_number, 5);
    EXPECT_EQ(tracker.open.flags, 0b1000001);
    EXPECT_EQ(tracker.restarts, 2u);
}

// Two interpolated crossings 90 s apart, the simulator showing `old_time` until told otherwise.
LapTracker lap_of_90_seconds(ChannelCheck old_time) {
    // The crossings fall at 10.05 and 100.05. The first opens lap 2 and the second closes it,
    // leaving it pending while the shown time stays the same.
    LapTracker tracker = new_lap_tracker(0, std::nullopt);
    feed(tracker, sample(10.0, 0.95f, 1, old_time));
    feed(tracker, sample(10.1, 0.05f, 2, old_time));
    feed(tracker, sample(50.0, 0.5f, 2, old_time));
    feed(tracker, sample(100.0, 0.95f, 2, old_time));
    feed(tracker, sample(100.1, 0.05f, 3, old_time));
    return tracker;
}

TEST(LapTracker, PrefersTheSimulatorsTimeWhenItAgreesWithTheCrossing) {
    const ChannelCheck old_time = ChannelCheck::valid_f32(85.0f);
    LapTracker tracker = lap_of_90_seconds(old_time);
    ASSERT_TRUE(tracker.pending);
    ASSERT_TRUE(tracker.pending->crossing_time);
    EXPECT_NEAR(*tracker.pending->crossing_time, 90.0, 1e-6);

    feed(tracker, sample(101.0, 0.1f, 3, old_time));
    EXPECT_TRUE(tracker.pending);  // the old time has not moved: still waiting
    // The new time is about 0.02 s from the crossing's 90.0, close enough to be taken, and is
    // rounded to the millisecond: 90.0204 becomes 90.02.
    feed(tracker, sample(102.1, 0.2f, 3, ChannelCheck::valid_f32(90.0204f)));
    ASSERT_FALSE(tracker.pending);
    ASSERT_TRUE(tracker.last_closed);
    EXPECT_EQ(tracker.last_closed->origin, LapTimeOrigin::native);
    EXPECT_DOUBLE_EQ(*tracker.last_closed->seconds, 90.02);
    EXPECT_FALSE(tracker.last_closed->partial);
}

TEST(LapTracker, FallsBackToTheCrossingTimeAfterThreeSeconds) {
    const ChannelCheck old_time = ChannelCheck::valid_f32(85.0f);
    LapTracker tracker = lap_of_90_seconds(old_time);
    // The lap ended at 100.05, so this frame is 2.95 s later and still inside the wait; the one at
    // 103.2 is 3.15 s later and ends it.
    feed(tracker, sample(103.0, 0.2f, 3, old_time));
    EXPECT_TRUE(tracker.pending);
    feed(tracker, sample(103.2, 0.22f, 3, old_time));
    ASSERT_FALSE(tracker.pending);
    EXPECT_EQ(tracker.last_closed->origin, LapTimeOrigin::derived);
    // Exact equality holds because rounding to the millisecond removes the small f32 error left in
    // the interpolated crossings.
    EXPECT_DOUBLE_EQ(*tracker.last_closed->seconds, 90.0);
    EXPECT_EQ(tracker.last_closed->quality, 2);

    // A new time far from the crossing is refused at once.
    LapTracker refused = lap_of_90_seconds(old_time);
    // The time is 5 s off and arrives less than a second after the crossing, so the fallback here
    // does not come from the wait running out.
    feed(refused, sample(101.0, 0.1f, 3, ChannelCheck::valid_f32(95.0f)));
    EXPECT_EQ(refused.last_closed->origin, LapTimeOrigin::derived);
}

TEST(LapTracker, CoverageMarkMakesAnUnprovenLongLapPartial) {
    // The two counts sit on either side of the limit: with the mark set, 100 frames make the lap
    // partial and 99 do not.
    for (const auto& [frames, partial] : std::vector<std::pair<int, bool>>{{100, true}, {99, false}}) {
        LapTracker tracker = new_lap_tracker(0, std::nullopt);
        feed(tracker, sample(10.0, 0.95f, 1));
        double clock = 10.1;
        feed(tracker, sample(clock, 0.05f, 2));  // the lap's first frame
        for (int i = 1; i < frames; ++i) {
            clock += 0.1;
            // The fraction runs evenly from 0.05 to 0.97 for either count, so both laps cover the
            // same stretch of track.
            feed(tracker, sample(clock, 0.05f + 0.92f * static_cast<float>(i) / static_cast<float>(frames - 1), 2));
        }
        // Falling from 0.97 to 0.02 with the next lap number is a normal crossing. This frame
        // belongs to the new lap, so the closed one counts exactly `frames`.
        LiveFrame closing = sample(clock + 0.1, 0.02f, 3);
        closing.lap_coverage_mark = true;
        feed(tracker, closing);
        ASSERT_TRUE(tracker.pending) << frames;
        EXPECT_EQ(tracker.pending->record.partial, partial) << frames;
        EXPECT_EQ(tracker.pending->record.frames, static_cast<std::uint64_t>(frames));
        EXPECT_EQ(tracker.pending->crossing_time.has_value(), !partial) << frames;
    }
}

TEST(LapTracker, MarksGapsMissingSignalsAndPitVisits) {
    LapTracker tracker = new_lap_tracker(0, std::nullopt);
    feed(tracker, sample(10.0, 0.2f, 1));
    advance_lap_tracker(tracker, sample(10.1, 0.3f, 1), ObservationStep{StepKind::gap, 4, {}});
    EXPECT_EQ(tracker.open.missed_ticks, 4u);
    LiveFrame no_signal = sample(10.2, 0.35f, 1);
    no_signal.on_track_tag = SignalTag::unknown;
    feed(tracker, no_signal);
    LiveFrame in_pit = sample(10.3, 0.4f, 1);
    in_pit.on_pit_road = true;
    feed(tracker, in_pit);
    feed(tracker, sample(10.4, 0.45f, 1));
    // Builds a record from the lap still open, so the flags can be read without a crossing: 0 for
    // the mid-lap start, 1 for the gap, 7 for the missing signal.
    const LapRecord record = lap_record_from_tracker(tracker, tracker.open, 0);
    EXPECT_EQ(record.flags, (std::vector<std::uint8_t>{0, 1, 7}));
    // The gap made the pit observation unknown for this lap.
    EXPECT_FALSE(record.pit.observed);

    // The same pit visit without a gap step, so the observation stays known.
    LapTracker clean = new_lap_tracker(0, std::nullopt);
    feed(clean, sample(10.0, 0.2f, 1));
    feed(clean, in_pit);
    feed(clean, sample(10.4, 0.45f, 1));
    EXPECT_EQ(lap_record_from_tracker(clean, clean.open, 0).pit, (PitObservation{true, true, 2}));
}

TEST(LapTracker, RoundsLapTimesHalfAwayFromZero) {
    // 90.0125 lies on the half: rounding half to even would give 90.012. For -1.0005, adding a
    // half and taking the floor would give -1.000.
    EXPECT_DOUBLE_EQ(round_to_ms(90.0125), 90.013);
    EXPECT_DOUBLE_EQ(round_to_ms(90.0124), 90.012);
    EXPECT_DOUBLE_EQ(round_to_ms(-1.0005), -1.001);
}

}  // namespace
}  // namespace zv::live
