/*
 * Drives a worker state through accept_live_frame, one frame at a time, and checks what each frame
 * leaves behind: counters, status text, generation, capability tokens, timing and motion windows,
 * and lap results. Frames are derived from one clean fixture frame by moving it a number of ticks,
 * so the order and spacing of the calls decide whether a frame is a duplicate, a gap or a step
 * back. Tests keep handles to tokens, since a token's end is seen through alive() even after the
 * state has dropped it. The last tests cover the live state shown for a worker and the generations
 * shared between simulators.
 */
#include "live/worker.hpp"

#include <gtest/gtest.h>

#include "frame_fixture.hpp"

namespace zv::live {
namespace {

using testing::clean_iracing_frame;
using testing::kStampUs;

// The demand member must stay before the state, because members are initialised in the order they
// are declared and the state is built from it. Keeping it here also lets a test read the
// generation from the shared side.
struct Worker {
    std::shared_ptr<DemandGenerations> demand = std::make_shared<DemandGenerations>();
    LiveWorkerState state = new_worker_state(SimulatorKind::iracing, false, true, demand);
};

// A clean, observable frame `ticks` after the fixture's, at 60 ticks a second,
// published `stamp_step_us` apart.
LiveFrame later(std::int64_t ticks, std::uint64_t stamp_step_us = 16'667) {
    LiveFrame f = clean_iracing_frame();
    f.step_observable = true;
    f.tick += ticks;
    // Session time moves with the tick, so later(3) is 3/60 = 0.05 s on, and the default stamp
    // step of 16'667 microseconds is the same rate rounded. A frame changed in only one of them
    // would disagree with itself.
    f.session_time = *f.session_time + static_cast<double>(ticks) / 60.0;
    f.frame_clock = *f.session_time;
    f.session_time_check = ChannelCheck::valid_f32(static_cast<float>(*f.session_time));
    f.published_stamp_us += static_cast<std::uint64_t>(ticks) * stamp_step_us;
    f.read_stamp_us = f.published_stamp_us - 1000;
    // The block has stamps of its own, so a copy is made and both are set to the frame's new
    // published stamp. A test that changes the published stamp afterwards has to do this again.
    auto block = std::make_shared<PerCarBlock>(*f.per_car);
    block->stamp_us = f.published_stamp_us;
    block->adapter_copy->stamp_us = f.published_stamp_us;
    f.per_car = block;
    return f;
}

TEST(AcceptFrame, DuplicateTickIsCountedAndDiscarded) {
    Worker w;
    accept_live_frame(w.state, later(0));
    const SharedFrame first = w.state.current_frame;
    LiveFrame again = later(0);
    // Different fuel under the same tick shows that the tick decides: the second frame is dropped
    // whole and the current frame stays the same object.
    again.fuel_amount = ChannelCheck::valid_f32(30.0f);
    accept_live_frame(w.state, again);
    EXPECT_EQ(w.state.counters.duplicate_ticks, 1u);
    EXPECT_EQ(w.state.counters.frames_accepted, 1u);
    EXPECT_EQ(w.state.current_frame, first);
}

TEST(AcceptFrame, GapsCountTheSkippedTicks) {
    Worker w;
    LiveFrame ten = later(0);
    ten.tick = 10;
    // Going from tick 10 to 14 skips 11, 12 and 13, so this is one gap but three missed ticks. The
    // frame after a gap is still accepted.
    LiveFrame fourteen = later(4);
    fourteen.tick = 14;
    accept_live_frame(w.state, ten);
    accept_live_frame(w.state, fourteen);
    EXPECT_EQ(w.state.counters.gaps, 1u);
    EXPECT_EQ(w.state.missed_ticks, 3u);
    EXPECT_EQ(w.state.counters.frames_accepted, 2u);
}

TEST(AcceptFrame, RefusalsDropTheCurrentFrameAndSayWhy) {
    Worker w;
    accept_live_frame(w.state, later(0));
    LiveFrame other = later(1);
    // A frame from the other simulator, given to a worker made for iRacing. The refusal also drops
    // the good frame before it, so the live state is an error rather than the older data.
    other.source = std::make_shared<const FrameSource>(FrameSource{SimulatorKind::lmu, AdapterKind::lmu_reviewed, {}});
    accept_live_frame(w.state, other);
    EXPECT_EQ(w.state.status_text, "source_mismatch");
    EXPECT_FALSE(w.state.current_frame);
    EXPECT_EQ(live_state_of_worker(w.state, kStampUs), (LiveState{LiveStateKind::error, "source_mismatch"}));

    LiveFrame odd = later(2);
    odd.identity->layout = IdentityPart::known("iracing:layout:1");
    accept_live_frame(w.state, odd);
    EXPECT_EQ(w.state.status_text, "noncanonical_identity");

    // The next good frame clears the error.
    accept_live_frame(w.state, later(3));
    EXPECT_FALSE(w.state.status_text);
    EXPECT_EQ(live_state_of_worker(w.state, kStampUs).kind, LiveStateKind::active);
}

TEST(AcceptFrame, NewContextResetsTheSessionCountersAndTakesANewGeneration) {
    Worker w;
    accept_live_frame(w.state, later(0));
    // Ticks 1 to 4 are skipped, which makes one gap, and the repeat of tick 5 makes one duplicate.
    // Both counters are thus above zero before the context changes, or the reset could not be
    // seen.
    LiveFrame skipped = later(5);
    accept_live_frame(w.state, skipped);
    accept_live_frame(w.state, later(5));  // duplicate
    ASSERT_EQ(w.state.counters.gaps, 1u);
    const std::uint64_t revision = w.state.context_revision;
    const std::uint64_t generation = w.state.generation;

    LiveFrame reopened = later(6);
    reopened.context_id = 2;
    accept_live_frame(w.state, reopened);
    EXPECT_EQ(w.state.counters.gaps, 0u);
    EXPECT_EQ(w.state.counters.duplicate_ticks, 0u);
    EXPECT_EQ(w.state.missed_ticks, 0u);
    EXPECT_EQ(w.state.counters.frames_accepted, 1u);  // this frame, counted after the reset
    EXPECT_GT(w.state.context_revision, revision);
    EXPECT_EQ(w.state.generation, generation + 1);
    // The new generation must also show in the shared demand object, not just in the worker's own
    // state.
    EXPECT_EQ(w.demand->current(), generation + 1);
}

TEST(AcceptFrame, CapabilityTokensSurviveOnlyCloseFrames) {
    // The two steps lie on either side of the limit: 199'999 microseconds after the previous frame
    // the token is kept, and at exactly 200'000 it ends and another takes its place.
    for (const auto& [step_us, survive] : std::vector<std::pair<std::uint64_t, bool>>{{199'999, true}, {200'000, false}}) {
        Worker w;
        accept_live_frame(w.state, later(0));
        accept_live_frame(w.state, later(1));
        // A copy of the handles, so that the old token can still be asked whether it is alive
        // after the state has replaced it.
        const auto tokens = w.state.capability_holds.tokens;
        ASSERT_TRUE(tokens[19]) << "entry 19 (off pit road) is available";
        ASSERT_TRUE(w.state.current_frame->per_car->capability_tokens[19]);

        LiveFrame next = later(2);
        // Only the stamps are moved. The tick still follows directly on the last one, so the age
        // of the frame is tested without a gap.
        next.published_stamp_us = w.state.current_frame->published_stamp_us + step_us;
        auto block = std::make_shared<PerCarBlock>(*next.per_car);
        block->stamp_us = block->adapter_copy->stamp_us = next.published_stamp_us;
        next.per_car = block;
        accept_live_frame(w.state, next);
        EXPECT_EQ(tokens[19]->alive(), survive) << step_us;
        EXPECT_EQ(w.state.capability_holds.tokens[19] == tokens[19], survive) << step_us;
        EXPECT_TRUE(w.state.capability_holds.tokens[19]->alive());
    }
}

TEST(AcceptFrame, ChangedCapabilityEntryGetsANewToken) {
    Worker w;
    accept_live_frame(w.state, later(0));
    accept_live_frame(w.state, later(1));
    const TokenHandle off_pit = w.state.capability_holds.tokens[19];
    const TokenHandle row = w.state.capability_holds.tokens[16];
    LiveFrame changed = later(2);
    auto block = std::make_shared<PerCarBlock>(*changed.per_car);
    // 0x12 is 0x10 plus 0x2. The tokens of entries 16 and 19 must live on, which shows that one
    // changed entry does not renew the rest.
    block->player_row_bits = 0x12;  // entry 16 (0x2) unchanged, entry 13 (0x10) appears
    changed.per_car = block;
    accept_live_frame(w.state, changed);
    EXPECT_TRUE(off_pit->alive());
    EXPECT_TRUE(row->alive());
    ASSERT_TRUE(w.state.capability_holds.tokens[13]);
    EXPECT_TRUE(w.state.capability_holds.tokens[13]->alive());
}

TEST(AcceptFrame, FuelIncreasesAreCountedWithinAContext) {
    Worker w;
    LiveFrame a = later(0);
    a.fuel_amount = ChannelCheck::valid_f32(10.0f);
    LiveFrame b = later(1);
    b.fuel_amount = ChannelCheck::valid_f32(12.0f);
    LiveFrame c = later(2);
    c.fuel_amount = ChannelCheck::valid_f32(11.0f);
    accept_live_frame(w.state, a);
    accept_live_frame(w.state, b);
    accept_live_frame(w.state, c);
    // 10 to 12 is a rise and 12 to 11 is a fall, so the count is one.
    EXPECT_EQ(w.state.fuel_increases, 1u);
}

// The tick falls by four within the same context. That counts as a reset and restarts the lap
// tracker, but the generation stays, unlike with a new context id.
TEST(AcceptFrame, TickGoingBackCountsAResetWithoutANewGeneration) {
    Worker w;
    accept_live_frame(w.state, later(5));
    const std::uint64_t generation = w.state.generation;
    const std::uint32_t restarts = w.state.lap_tracker.restarts;
    accept_live_frame(w.state, later(1));
    EXPECT_EQ(w.state.counters.resets, 1u);
    EXPECT_EQ(w.state.generation, generation);
    EXPECT_GT(w.state.lap_tracker.restarts, restarts);
}

TEST(AcceptFrame, TimingWindowFollowsTheGateAndKeepsItsToken) {
    Worker w;
    accept_live_frame(w.state, later(0));
    ASSERT_TRUE(w.state.timing_window);
    // Held apart from the window, since the window itself is gone once the car is on pit road and
    // the token could no longer be reached through it.
    const TokenHandle token = w.state.timing_window->token;
    accept_live_frame(w.state, later(1));
    ASSERT_TRUE(w.state.timing_window);
    EXPECT_EQ(w.state.timing_window->token, token);

    LiveFrame pit = later(2);
    pit.on_pit_road = true;
    accept_live_frame(w.state, pit);
    EXPECT_FALSE(w.state.timing_window);
    EXPECT_FALSE(token->alive());
}

TEST(AcceptFrame, MotionWindowTokenLivesOnlyAfterAFreshStart) {
    for (const bool fresh : {true, false}) {
        auto demand = std::make_shared<DemandGenerations>();
        // Built by hand because the Worker helper fixes the fresh-start argument to true, and this
        // test needs both values.
        LiveWorkerState worker = new_worker_state(SimulatorKind::iracing, false, fresh, demand);
        accept_live_frame(worker, later(0));
        ASSERT_TRUE(worker.tristate_window);
        EXPECT_EQ(worker.tristate_window->reading, 0);
        EXPECT_EQ(worker.tristate_window->token->alive(), fresh);
        const TokenHandle token = worker.tristate_window->token;
        accept_live_frame(worker, later(1));
        // After a fresh start the second frame carries the same token on; otherwise the first
        // token was already dead and the second frame's window has a different one.
        EXPECT_EQ(worker.tristate_window->token == token, fresh);
        // Tick 2 is skipped here, and that ends the token of a fresh start as well.
        accept_live_frame(worker, later(3));  // a gap
        EXPECT_FALSE(token->alive());
    }
}

// Laps of 120 ticks (2 s); the simulator shows `last_lap` as its last lap time.
LiveFrame lapping(std::int64_t n, float last_lap) {
    LiveFrame f = later(n);
    // At n = 240 the fraction is 0, the lap number 240/120 + 1 = 3 and the laps completed 2, so
    // the three channels change together at each multiple of 120.
    f.lap_fraction = ChannelCheck::valid_f32(static_cast<float>(n % 120) / 120.0f);
    f.lap_number = ChannelCheck::valid_i32(static_cast<std::int32_t>(n / 120) + 1);
    f.laps_completed = ChannelCheck::valid_u32(static_cast<std::uint32_t>(n / 120));
    f.last_lap_time = ChannelCheck::valid_f32(last_lap);
    return f;
}

TEST(AcceptFrame, ClosedLapLeavesACrossingHoldADueItemAndALapResult) {
    Worker w;
    // The run starts at tick 100, part way round lap 1, and crosses the line at 120 and 240. Lap 2
    // is the one seen whole. The 7.5 s shown meanwhile does not fit its 2 s, so no lap result may
    // appear yet.
    for (std::int64_t n = 100; n <= 240; ++n) accept_live_frame(w.state, lapping(n, 7.5f));
    // The crossing into the third lap, at tick 240, was interpolated on both ends.
    ASSERT_TRUE(w.state.crossing_hold);
    EXPECT_TRUE(w.state.crossing_hold->token->alive());
    EXPECT_EQ(w.state.crossing_hold->laps_completed, 2u);
    ASSERT_TRUE(w.state.pending_window.due);
    EXPECT_EQ(w.state.pending_window.due->tick, lapping(240, 0.0f).tick);
    ASSERT_TRUE(w.state.timing_window);
    EXPECT_EQ(w.state.timing_window->record.laps_completed, 2u);
    EXPECT_FALSE(w.state.pending_window.last_lap);  // waiting for the simulator's time

    // Once the simulator shows 2.0 s the result is filled in as 2000 ms. Its start lap number is
    // 2, the value lapping gives at tick 120 where that lap began.
    for (std::int64_t n = 241; n <= 250; ++n) accept_live_frame(w.state, lapping(n, 2.0f));
    ASSERT_TRUE(w.state.pending_window.last_lap);
    EXPECT_EQ(w.state.pending_window.last_lap->time_ms, 2000u);
    EXPECT_EQ(w.state.pending_window.last_lap->start_lap_number, 2);
    EXPECT_TRUE(w.state.pending_window.last_lap->token->alive());
    EXPECT_EQ(w.state.lap_tracker.last_closed->origin, LapTimeOrigin::native);

    // Leaving the track ends the run and the due item's view.
    const TokenHandle hold = w.state.crossing_hold->token;
    LiveFrame pit = lapping(251, 2.0f);
    pit.on_pit_road = true;
    pit.scoring_slot.copy.reset();
    accept_live_frame(w.state, pit);
    EXPECT_FALSE(w.state.pending_window.due);
    // Ticks 252 to 254 are missing. The crossing hold's token has to be dead after this, even
    // though the car is back off pit road.
    accept_live_frame(w.state, lapping(255, 2.0f));  // a gap breaks the run
    EXPECT_FALSE(hold->alive());
}

TEST(WorkerState, LiveStateFollowsFrameAgeAndPresence) {
    Worker w;
    EXPECT_EQ(live_state_of_worker(w.state, 0).kind, LiveStateKind::waiting_for_simulator);
    w.state.simulator_present = true;
    EXPECT_EQ(live_state_of_worker(w.state, 0).kind, LiveStateKind::waiting_for_session);
    accept_live_frame(w.state, later(0));
    // Half a second past the stamp still counts as active and one microsecond more is stale, so
    // the limit itself is included.
    EXPECT_EQ(live_state_of_worker(w.state, kStampUs + 500'000).kind, LiveStateKind::active);
    EXPECT_EQ(live_state_of_worker(w.state, kStampUs + 500'001).kind, LiveStateKind::stale);
}

TEST(DemandGenerations, SaturateAndMarkTheSlotsExhausted) {
    DemandGenerations demand;
    const std::uint64_t first = demand.next_live_generation();
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(demand.begin_start(SimulatorKind::iracing, first));
    // A start needs a generation this simulator has not used yet. Repeating generation 1 is
    // refused, and the iRacing slot then reads as exhausted.
    EXPECT_FALSE(demand.begin_start(SimulatorKind::iracing, first));  // not new for this simulator
    EXPECT_TRUE(demand.slot(SimulatorKind::iracing).exhausted);
    // Slots are kept per simulator, so the exhausted iRacing slot does not stop LMU from starting
    // with the next generation.
    EXPECT_TRUE(demand.begin_start(SimulatorKind::lmu, demand.next_live_generation()));
}

}  // namespace
}  // namespace zv::live
