// The competition update as the worker runs it over replayed frames: fuel at
// the line over continuous laps, a fuel stop, a pit visit from entry to exit,
// and the resets by epoch, transport drops and identity.

#include "analysis/live_competition.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "kernel_replay_fixture.hpp"

namespace zv::analysis {
namespace {

// Fuel falls by 0.01 l per tick unless a stop put some back.
struct CompetitionRun {
    // Carried from one update to the next and changed in place, so a test reads the effect of all
    // frames it has run so far.
    LiveCompetitionState state;
    test::FrameReplay replay;
    // Litres added on top of the falling fuel line. It stays set after a stop, so later frames
    // again lose 0.01 l per tick, from the higher level.
    double refuelled = 0.0;
    bool in_pit = false;

    // Feeds each new frame straight to the update. The pit flag and the added fuel are read as the
    // frame is built, so a test changes them between two calls to place the event at the first
    // frame of the second call.
    void frames(int count, const test::FrameReplay::Edit& extra = {}) {
        for (int i = 0; i < count; ++i) {
            update_live_competition(state, replay.next([&](live::LiveFrame& frame) {
                testing::under_competition_gate(frame);
                frame.on_pit_road = in_pit;
                const double fuel = 50.0 - 0.01 * static_cast<double>(frame.tick) + refuelled;
                frame.fuel_amount = live::ChannelCheck::valid_f32(static_cast<float>(fuel));
                // Runs last, so a test's own edit overrides the gate, pit and fuel values set
                // above.
                if (extra) extra(frame);
            }));
        }
    }
    const LiveCompetitionRecord& record() const { return state.record; }
};

// Four lines bound three full laps. The stretch before the line at tick 20 yields no entry, yet
// the last entry carries lap number 4.
TEST(LiveCompetition, ContinuousLapsLeaveFuelLapsAtTheLine) {
    CompetitionRun run;
    run.frames(81);  // lines at ticks 20, 40, 60 and 80
    const auto laps = run.record().fuel_laps.laps();
    ASSERT_EQ(laps.size(), 3U);
    // Twenty ticks at 0.01 l make 0.2 l. The fuel passes through a float, whose steps near 50 are
    // about 0.000004, hence the tolerance.
    for (const auto& lap : laps) EXPECT_NEAR(lap.consumed_l, 0.2, 1e-4);
    EXPECT_EQ(laps.back().lap, 4U);
    EXPECT_TRUE(run.record().anchor_present);
    EXPECT_TRUE(run.record().limitations.codes().empty());
    EXPECT_EQ(run.state.largest_serial, 81U);
}

TEST(LiveCompetition, FuelStopEmptiesTheLapsAndCountsTheRefuel) {
    CompetitionRun run;
    run.frames(61);
    ASSERT_EQ(run.record().fuel_laps.size(), 2U);
    run.refuelled = 20.0;
    run.frames(1);
    // The lines at ticks 20, 40 and 60 had left two laps; a single frame with about 20 l more
    // discards both.
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_EQ(run.record().refuel_count, 1U);
    EXPECT_EQ(run.record().refuel_state, kRefuelSeen);
    EXPECT_TRUE(run.record().limitations.contains(CompetitionLimitation::FuelIncreased));
    run.frames(60);  // two full laps after the stop are observed again
    // The lines at ticks 80, 100 and 120 bound these two laps; the stretch from the stop to tick
    // 80 counts for none.
    EXPECT_EQ(run.record().fuel_laps.size(), 2U);
}

// The pit flag flips somewhere between two frames, so each flip is bracketed by the session times
// of the last frame before it and the first frame after it.
TEST(LiveCompetition, PitVisitLeavesOnePassageWithItsClockBrackets) {
    CompetitionRun run;
    run.frames(10);
    const double entry_lower = *run.replay.last()->frame->session_time;
    run.in_pit = true;
    run.frames(1);
    const double entry_upper = *run.replay.last()->frame->session_time;
    run.frames(30);
    const double exit_lower = *run.replay.last()->frame->session_time;
    run.in_pit = false;
    run.frames(1);
    const double exit_upper = *run.replay.last()->frame->session_time;
    const auto passages = pit_passages_of(run.state);
    ASSERT_EQ(passages.size(), 1U);
    const auto& p = passages[0];
    EXPECT_EQ(p.evidence, "observedPitBooleanTransitions");
    EXPECT_EQ(p.entry_lower_s, entry_lower);
    EXPECT_EQ(p.entry_upper_s, entry_upper);
    EXPECT_EQ(p.exit_lower_s, exit_lower);
    EXPECT_EQ(p.exit_upper_s, exit_upper);
    // The shortest stay runs from the first frame on pit road to the last one there, 30 frame
    // steps; the longest takes the outer brackets, 32 steps.
    EXPECT_DOUBLE_EQ(p.duration_lower_s, exit_lower - entry_upper);
    EXPECT_DOUBLE_EQ(p.duration_upper_s, exit_upper - entry_lower);
    EXPECT_EQ(p.serial, run.state.latest_serial);
    EXPECT_TRUE(p.coverage_verified);
    run.frames(5);
    EXPECT_EQ(pit_passages_of(run.state).size(), 1U);  // the entry was consumed
}

// Only the tag of one frame in the middle is unknown; the flag itself stays true. The later exit
// then has no entry to pair with, so no passage is made.
TEST(LiveCompetition, UnknownPitStateBreaksTheVisit) {
    CompetitionRun run;
    run.frames(5);
    run.in_pit = true;
    run.frames(5);
    run.frames(1, [](live::LiveFrame& f) { f.pit_road_tag = live::SignalTag::unknown; });
    run.frames(5);
    run.in_pit = false;
    run.frames(2);
    EXPECT_TRUE(pit_passages_of(run.state).empty());
    EXPECT_TRUE(run.record().limitations.contains(CompetitionLimitation::TrackOrPitUnknown));
}

TEST(LiveCompetition, TransportDropResetsInsideTheRecord) {
    CompetitionRun run;
    run.frames(61);
    const auto resets = run.record().reset_count;
    run.replay.drop_before_next(3);
    run.frames(1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_FALSE(run.record().anchor_present);
    EXPECT_EQ(run.record().last_reset_reason, std::uint8_t{5});
    EXPECT_TRUE(run.record().limitations.contains(CompetitionLimitation::TransportGap));
    // The record stays; only the cleared refuel tracking counts as a reset.
    EXPECT_EQ(run.record().reset_count, resets + 1);
    // 61 frames before the gap and one after it: the three drops use up no serial.
    EXPECT_EQ(run.state.largest_serial, 62U);
}

TEST(LiveCompetition, NewStampReplacesTheRecordAndAStaleOneIsIgnored) {
    CompetitionRun run;
    run.frames(41);
    const auto resets = run.record().reset_count;
    // A copy, taken before the source is lost, so that it still carries the old context revision.
    const auto old_message = *run.replay.last();
    const live::SinkContext lost = run.replay.lose_source();
    update_live_competition(run.state, lost);
    EXPECT_EQ(run.record().reset_count, resets + 1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
    EXPECT_EQ(run.state.epoch->context_revision, lost.context_revision);

    update_live_competition(run.state, old_message);  // an older context revision
    // The count runs on across the replaced record, and the stale message adds nothing to it.
    EXPECT_EQ(run.record().reset_count, resets + 1);
    EXPECT_FALSE(run.state.latest);
}

TEST(LiveCompetition, AnotherSessionIdentityReplacesTheRecord) {
    CompetitionRun run;
    run.frames(41);
    const auto resets = run.record().reset_count;
    run.frames(1, [](live::LiveFrame& f) { f.session_num = f.session_num.value_or(0) + 1; });
    // The lines at ticks 20 and 40 had left one lap, so the empty list below shows a real
    // replacement.
    EXPECT_EQ(run.record().reset_count, resets + 1);
    EXPECT_EQ(run.record().fuel_laps.size(), 0U);
}

}  // namespace
}  // namespace zv::analysis
