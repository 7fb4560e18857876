// The kernel's scoring spatial window (kept by the kernel step from replayed
// frames), the window reply built from it, its exact JSON, and the live read
// that wraps it between two status reads.

#include "kernel/scoring/scoring_spatial.hpp"

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using testing::replay_kernel;

// A kernel fed by replayed frames that carry the player's scoring rows.
struct ScoringReplay {
    // The state is stepped directly on the calling thread, so the window can be checked as soon as
    // `step` returns.
    KernelState state = replay_kernel();
    test::FrameReplay replay;

    // Sends `count` frames, each with the same edit laid over the player's scoring rows. An empty
    // edit leaves those rows as they are.
    void frames(int count, const test::FrameReplay::Edit& edit = {}) {
        for (int i = 0; i < count; ++i) step(replay.next(scored(edit)));
    }
    void step(const KernelInput& input) { step_analysis_kernel(state, input); }
    static test::FrameReplay::Edit scored(const test::FrameReplay::Edit& edit) {
        // The edit is captured by value because the returned function outlives the argument. It
        // runs after the rows are attached, so it can alter or remove them.
        return [edit](live::LiveFrame& frame) {
            test::with_player_scoring(frame);
            if (edit) edit(frame);
        };
    }
    const KernelScoringWindow& window() const { return state.scoring_window; }
};

// A scoring block edited in place (the replay shares it as const).
test::FrameReplay::Edit scoring_edit(std::function<void(live::ScoringBlock&)> edit) {
    return [edit = std::move(edit)](live::LiveFrame& frame) {
        // Needs a frame that already has a scoring block, which `scored` provides by attaching one
        // before the edit runs. The copy keeps the change away from other holders of the block.
        auto block = std::make_shared<live::ScoringBlock>(*frame.scoring_block);
        edit(*block);
        frame.scoring_block = std::move(block);
    };
}

// Returns the first marked row by reference into the block, so it stays valid only while the row
// list isn't resized. A block without a mark throws instead of handing back a wrong row.
live::PerCarEntry& player_row(live::ScoringBlock& block) {
    for (live::PerCarEntry& row : block.cars) {
        if (row.is_player) return row;
    }
    throw std::logic_error("no player row");
}

TEST(ScoringWindowUpdate, EachScoredFrameAddsOneObservationOfItsPlaceOnTheLap) {
    ScoringReplay run;
    run.frames(5);
    ASSERT_EQ(run.window().observations.size(), 5u);
    const ScoringObservation& last = *run.window().observations.last();
    EXPECT_EQ(last.basis, ScoringPositionBasis::lap_fraction);
    // The fifth frame stands at 4/20 = 0.2 of the lap: the replay starts at zero and moves a
    // twentieth of a lap per frame.
    EXPECT_NEAR(last.fraction, 4.0 / 20.0, 1e-6);
    EXPECT_EQ(last.observed_at_us, run.replay.last()->frame->published_stamp_us);
    EXPECT_EQ(last.car_index, 3);
    ASSERT_TRUE(run.window().context);
    EXPECT_EQ(run.window().context->car_index, 3);
    EXPECT_EQ(run.window().context->epoch, (ObservationEpoch{1, 1, 0}));
    // The replay's first frame starts a run, which clears the window once.
    EXPECT_EQ(run.window().revision, 2u);

    // The same scoring sample again (same stamp) records nothing and clears nothing.
    const std::uint64_t stamp = last.observed_at_us;
    const double time = last.session_time_s;
    run.frames(1, [&](live::LiveFrame& frame) {
        // The frame itself is new, but both its scoring stamp and its session time repeat the last
        // sample, as happens when frames arrive faster than scoring does.
        frame.scoring_stamp_us = stamp;
        auto block = std::make_shared<live::ScoringBlock>(*frame.scoring_block);
        block->session_time = time;
        frame.scoring_block = std::move(block);
    });
    EXPECT_EQ(run.window().observations.size(), 5u);
    EXPECT_EQ(run.window().revision, 2u);
}

TEST(ScoringWindowUpdate, AFrameThatBreaksTheScoringContextClearsTheWindow) {
    struct Case {
        const char* name;
        test::FrameReplay::Edit edit;
        std::size_t kept;  // observations after the breaking frame
    };
    // A count of 0 means the breaking frame can't be used itself, so the window stays empty. A
    // count of 1 means the frame is sound but belongs to a new context, so the window is cleared
    // and the frame becomes its first observation. The row limit is tighter here than in the
    // scoring hand-off, which takes 256 rows: 129 already clear the window.
    const std::vector<Case> cases = {
        {"no scoring block", [](live::LiveFrame& f) { f.scoring_block.reset(); }, 0},
        {"player's car index unknown", [](live::LiveFrame& f) { f.scoring_slot.primary = -1; }, 0},
        {"coherence unknown", [](live::LiveFrame& f) { f.coherence = live::GuardState::unknown; }, 0},
        {"no scoring session time", scoring_edit([](live::ScoringBlock& b) { b.session_time.reset(); }), 0},
        {"negative scoring session time", scoring_edit([](live::ScoringBlock& b) { b.session_time = -1.0; }), 0},
        {"another session number", scoring_edit([](live::ScoringBlock& b) { b.session_key.session_num = 9; }), 0},
        {"two player marks", scoring_edit([](live::ScoringBlock& b) { b.cars[0].is_player = true; }), 0},
        {"mark on another car",
         scoring_edit([](live::ScoringBlock& b) {
             // One mark is set and another taken away, so the number of marks isn't what breaks
             // this case. The marked row is no longer the car the frame names as the player's.
             b.cars[0].is_player = true;
             b.cars[1].is_player = false;
         }),
         0},
        {"no rows", scoring_edit([](live::ScoringBlock& b) { b.cars.clear(); }), 0},
        {"129 rows", scoring_edit([](live::ScoringBlock& b) { b.cars.resize(129, b.cars[0]); }), 0},
        {"scoring stamp went back", [](live::LiveFrame& f) { f.scoring_stamp_us = 1; }, 0},
        // The context moves: the window starts over with this frame.
        {"another adapter", [](live::LiveFrame& f) { f.adapter.layout_version = "9"; }, 1},
        {"another source instance", [](live::LiveFrame& f) { f.context_id = 8; }, 1},
        {"laps jumped by two",
         scoring_edit([](live::ScoringBlock& b) {
             // A checked channel is replaced whole, so the lap count is read, raised by two and
             // wrapped again. The row stays valid, which is why this frame is kept as the start of
             // a new window.
             player_row(b).lap_completed = live::ChannelCheck::valid_i32(player_row(b).lap_completed.i32() + 2);
         }),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own kernel and replay, so one break can't affect the next.
        ScoringReplay run;
        run.frames(4);
        ASSERT_EQ(run.window().observations.size(), 4u);
        const std::uint64_t revision = run.window().revision;
        run.frames(1, c.edit);
        EXPECT_EQ(run.window().observations.size(), c.kept);
        // The revision rises by exactly one whether or not the frame is then recorded: clearing
        // counts, appending doesn't.
        EXPECT_EQ(run.window().revision, revision + 1);
        // The context is held only together with observations. A frame that leaves the window
        // empty also leaves no context for a later frame to be compared with.
        EXPECT_EQ(run.window().context.has_value(), c.kept != 0);
    }
}

TEST(ScoringWindowUpdate, DropsARestartAndALostSourceClearIt) {
    ScoringReplay run;
    run.frames(4);
    // The next frame follows a gap of two dropped ones. The frame is good, but the window no
    // longer covers an unbroken stretch, so it restarts from this frame.
    run.replay.drop_before_next(2);
    run.frames(1);
    // Cleared by the drop, then this frame's observation.
    EXPECT_EQ(run.window().observations.size(), 1u);
    // The window starts at revision 1, the replay's first frame makes it 2, and the drop makes it
    // 3.
    EXPECT_EQ(run.window().revision, 3u);

    run.step(run.replay.lose_source());
    EXPECT_TRUE(run.window().observations.empty());
    EXPECT_EQ(run.window().revision, 4u);

    // A stale message (an older epoch) leaves the window alone.
    run.frames(3);
    // Read after the three frames, so a clear caused by the new epoch's start isn't mistaken for
    // one caused by the stale message.
    const std::uint64_t revision = run.window().revision;
    live::LiveObservation old = run.replay.next(ScoringReplay::scored({}));
    // The source loss raised the context revision to 2, so putting it back to 1 makes this
    // otherwise good frame a message from the past.
    old.context.context_revision = 1;
    run.step(old);
    EXPECT_EQ(run.window().revision, revision);
}

TEST(ScoringWindowUpdate, AFullWindowGivesUpItsOldestAndCountsIt) {
    KernelScoringWindow window;
    // The bound is inclusive, so one observation more than the capacity is appended. Stamps equal
    // their index: stamp 0 is pushed out and stamp 1 becomes the oldest.
    for (std::uint64_t i = 0; i <= kScoringWindowCapacity; ++i) {
        ScoringObservation observation;
        observation.observed_at_us = i;
        window.append(observation);
    }
    EXPECT_EQ(window.observations.size(), kScoringWindowCapacity);
    EXPECT_EQ(window.pushed_out, 1u);
    EXPECT_EQ(window.observations.at(0)->observed_at_us, 1u);
    window.clear();
    // Clearing an already empty window still raises the revision, so two clears take it from 1 to
    // 3. The count of pushed-out observations starts over with each clear.
    window.clear();
    EXPECT_EQ(window.revision, 3u);
    EXPECT_EQ(window.pushed_out, 0u);
}

// ---- the window reply ----------------------------------------------------------------

constexpr std::uint64_t kNowUs = 100'000'000;

// The replay's status with a scoring lease of 500 ms at revision 50.
live::LiveStatusDto scoring_status(const test::FrameReplay& replay) {
    // Revision 50 lies above the 40 that the observations below carry as their producer revision.
    // A producer revision above the status's own is refused.
    live::LiveStatusDto status = test::published_status_of(replay, 50);
    status.freshness->scoring.budget_ms = 500;
    status.freshness->scoring.budget = 1;
    return status;
}

// Mirrors the context that the status from the same replay describes. The window builder compares
// the two, and a difference in epoch, session key or adapter turns the reply into a changed scope.
// The replay must have sent a frame already, since most fields are taken from its last one.
ScoringContext replay_binding(const test::FrameReplay& replay) {
    const live::LiveFrame& frame = *replay.last()->frame;
    ScoringContext context;
    context.epoch = ObservationEpoch{1, 1, 0};
    context.session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
    context.identity = frame.identity;
    context.adapter = frame.adapter;
    context.continuity_unknown = false;
    context.coherence = live::GuardState::guard_verified;
    context.source_instance = frame.context_id;
    context.car_index = 3;
    return context;
}

// `count` observations 20 ms apart, the newest `newest_age_us` before now.
ScoringObservationSet observations_before_now(const test::FrameReplay& replay, std::size_t count,
                                              std::uint64_t newest_age_us = 10'000) {
    ScoringObservationSet set;
    // Both numbers are set away from zero so that a reply carrying them can be told from one that
    // leaves them at their defaults.
    set.coverage_epoch = 6;
    set.evicted = 2;
    set.binding = replay_binding(replay);
    for (std::size_t i = 0; i < count; ++i) {
        ScoringObservation o;
        o.car_index = 3;
        o.basis = ScoringPositionBasis::lap_fraction;
        o.status = ScoringPositionStatus::resolved;
        // Agrees with the distance and length below: 250 m of 1000 m is 0.25.
        o.fraction = 0.25;
        o.completed_laps = live::channel_of(live::ChannelCheck::valid_i32(4), 4.0, false);
        o.lap_distance_m = live::f32_channel(live::ChannelCheck::valid_f32(250.0f), false);
        o.track_length_m = live::f32_channel(live::ChannelCheck::valid_f32(1000.0f), false);
        // Counts back from the newest. With three observations at the default age the stamps are
        // 99,950,000, 99,970,000 and 99,990,000 µs. The arithmetic is unsigned, so at that age
        // more than 5,000 observations would wrap below zero.
        o.observed_at_us = kNowUs - newest_age_us - 20'000 * (count - 1 - i);
        o.producer_revision = 40;
        // The session clock advances 0.02 s per observation, in step with the 20 ms between
        // stamps.
        o.session_time_s = 100.0 + 0.02 * static_cast<double>(i);
        set.observations.push_back(o);
    }
    return set;
}

struct ScoringWindowBuild : ::testing::Test {
    test::FrameReplay replay;
    // A frame must have been sent first, because the status and the binding are both built from
    // the replay's last frame.
    void SetUp() override { replay.next(); }
};

TEST_F(ScoringWindowBuild, StateAndReasonFollowTheFirstCheckThatFails) {
    using Edit = std::function<void(live::LiveStatusDto&, ScoringObservationSet&)>;
    struct Case {
        const char* name;
        Edit edit;
        WindowState state;
        WindowReason reason;
    };
    // Apart from the ready and inactive-first cases, each edit makes one change to an otherwise
    // good pair of inputs. Some faults sit on the oldest observation and others on the newest, so
    // checking just one end of the set isn't enough. An age equal to the stale-after is already
    // stale, unlike the hand-off view, where the exact limit is still fresh. A stale-after of 0
    // makes the window stale at once.
    const std::vector<Case> cases = {
        {"ready", [](auto&, auto&) {}, WindowState::partial, WindowReason::observed_scoring_domain},
        {"disabled", [](auto& s, auto&) { s.state.kind = live::LiveStateKind::disabled; }, WindowState::empty,
         WindowReason::inactive},
        {"inactive wins over everything else",
         [](auto& s, auto& o) {
             // Two faults at once: the reply names the inactive state, so the status kind has to
             // be checked before the binding.
             s.state.kind = live::LiveStateKind::waiting_for_session;
             o.binding.reset();
         },
         WindowState::empty, WindowReason::inactive},
        {"no observations", [](auto&, auto& o) { o.observations.clear(); }, WindowState::empty,
         WindowReason::no_observations},
        {"no binding", [](auto&, auto& o) { o.binding.reset(); }, WindowState::unavailable,
         WindowReason::scope_changed},
        {"no session", [](auto& s, auto&) { s.session.reset(); }, WindowState::unavailable,
         WindowReason::scope_changed},
        {"another context revision", [](auto& s, auto&) { s.context_revision = 2; }, WindowState::unavailable,
         WindowReason::scope_changed},
        {"another adapter", [](auto&, auto& o) { o.binding->adapter.id = "other"; }, WindowState::unavailable,
         WindowReason::scope_changed},
        {"another session key", [](auto&, auto& o) { o.binding->session_key.session_num = 4; },
         WindowState::unavailable, WindowReason::scope_changed},
        {"producer ahead of the status",
         [](auto&, auto& o) { o.observations.front().producer_revision = 51; }, WindowState::unavailable,
         WindowReason::future_producer_revision},
        {"observation from the future", [](auto&, auto& o) { o.observations.back().observed_at_us = kNowUs + 1; },
         WindowState::unavailable, WindowReason::clock_conflict},
        {"non-finite scoring clock", [](auto&, auto& o) { o.observations.front().session_time_s = NAN; },
         WindowState::unavailable, WindowReason::clock_conflict},
        {"no freshness block", [](auto& s, auto&) { s.freshness.reset(); }, WindowState::unavailable,
         WindowReason::freshness_unavailable},
        {"scoring lease untracked", [](auto& s, auto&) { s.freshness->scoring.state = live::LeaseState::no_lease; },
         WindowState::unavailable, WindowReason::freshness_unavailable},
        {"aged exactly the stale-after", [](auto& s, auto&) { s.freshness->scoring.budget_ms = 10; },
         WindowState::stale, WindowReason::source_stale},
        {"no stale-after", [](auto& s, auto&) { s.freshness->scoring.budget_ms = 0; }, WindowState::stale,
         WindowReason::source_stale},
        {"a stale status still shows observations", [](auto& s, auto&) { s.state.kind = live::LiveStateKind::stale; },
         WindowState::partial, WindowReason::observed_scoring_domain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live::LiveStatusDto status = scoring_status(replay);
        ScoringObservationSet set = observations_before_now(replay, 3);
        c.edit(status, set);
        const ScoringSpatialWindow window = build_scoring_spatial_window(status, set, kNowUs);
        EXPECT_EQ(window.state, c.state);
        EXPECT_EQ(window.reason, c.reason);
        // The coverage epoch and the status revision are filled in for every state, including the
        // ones that export nothing.
        EXPECT_EQ(window.coverage_epoch, 6u);
        EXPECT_EQ(window.snapshot_revision, status.revision);
        // Only partial and stale windows count what the kernel holds; only partial ones export.
        const bool counted = c.state == WindowState::partial || c.state == WindowState::stale;
        EXPECT_EQ(window.retained_points, counted ? 3u : 0u);
        EXPECT_EQ(window.evicted_points, counted ? 2u : 0u);
        EXPECT_EQ(window.points.size(), c.state == WindowState::partial ? 3u : 0u);
        EXPECT_EQ(window.adapter.has_value(), counted);
        EXPECT_EQ(window.freshness.state == live::LeaseState::tracked, counted);
    }
}

TEST_F(ScoringWindowBuild, FreshnessIsTheNewestObservationsAgeAgainstTheScoringLease) {
    const live::LiveStatusDto status = scoring_status(replay);
    // 10.0001 ms old rounds up to 11.
    const ScoringSpatialWindow window =
        build_scoring_spatial_window(status, observations_before_now(replay, 2, 10'001), kNowUs);
    // The ages of 10,001 µs and 30,001 µs round up to 11 and 31 ms, so a reported age never
    // understates the real one.
    EXPECT_EQ(window.freshness.age_ms, 11u);
    EXPECT_EQ(window.freshness.budget_ms, 500u);
    EXPECT_FALSE(window.freshness.expired);
    EXPECT_EQ(window.freshness.budget, 1u);
    EXPECT_EQ(window.freshness.continuity, 0u);
    ASSERT_EQ(window.points.size(), 2u);
    EXPECT_EQ(window.points[0].age_ms, 31u);
    EXPECT_EQ(window.points[1].age_ms, 11u);

    live::LiveStatusDto tight = status;
    // The true age of 10.001 ms is below 11, but the comparison uses the rounded 11, which reaches
    // the limit and expires the window.
    tight.freshness->scoring.budget_ms = 11;
    const ScoringSpatialWindow stale = build_scoring_spatial_window(tight, observations_before_now(replay, 2, 10'001), kNowUs);
    EXPECT_EQ(stale.state, WindowState::stale);
    EXPECT_TRUE(stale.freshness.expired);
}

TEST_F(ScoringWindowBuild, AtMost512NewestPointsWithTheirCadence) {
    const live::LiveStatusDto status = scoring_status(replay);
    struct Case {
        std::size_t held;
        std::size_t exported;
        bool truncated;
    };
    // One case above the export limit, one exactly at it, and a single point. Only going past the
    // limit counts as truncated.
    for (const Case c : {Case{600, 512, true}, Case{512, 512, false}, Case{1, 1, false}}) {
        SCOPED_TRACE(c.held);
        const ScoringObservationSet set = observations_before_now(replay, c.held);
        const ScoringSpatialWindow window = build_scoring_spatial_window(status, set, kNowUs);
        EXPECT_EQ(window.retained_points, c.held);
        ASSERT_EQ(window.points.size(), c.exported);
        EXPECT_EQ(window.projection_truncated, c.truncated);
        // The newest ones, oldest first.
        EXPECT_EQ(window.points.back().observed_at_us, set.observations.back().observed_at_us);
        // With 600 held and 512 exported, the first point exported is number 88 counting from
        // zero, so the 88 oldest are left out.
        EXPECT_EQ(window.points.front().observed_at_us, set.observations[c.held - c.exported].observed_at_us);
        if (c.exported == 1) {
            // A spacing needs two points, so a single one has no cadence rather than a cadence of
            // zero.
            EXPECT_FALSE(window.cadence);
        } else {
            ASSERT_TRUE(window.cadence);
            EXPECT_EQ(*window.cadence, (ObservedCadence{20.0, 20.0}));
        }
    }

    ScoringObservationSet uneven = observations_before_now(replay, 3);
    // Moving the oldest stamp back by 5,500 µs widens the first gap to 25.5 ms and leaves the
    // second at 20, so the smallest and largest spacing differ.
    uneven.observations[0].observed_at_us -= 5'500;
    const ScoringSpatialWindow window = build_scoring_spatial_window(status, uneven, kNowUs);
    ASSERT_TRUE(window.cadence);
    EXPECT_EQ(*window.cadence, (ObservedCadence{20.0, 25.5}));
}

TEST_F(ScoringWindowBuild, ChannelsOutsideTheirBoundsAreExportedAbsent) {
    const live::LiveStatusDto status = scoring_status(replay);
    ScoringObservationSet set = observations_before_now(replay, 4);
    // Each of the four observations carries one fault. None is dropped from the reply: only the
    // faulty channel goes absent, with a reason.
    set.observations[0].lap_distance_m.value = INFINITY;
    set.observations[1].track_length_m.value = -1.0;
    set.observations[2].basis = ScoringPositionBasis::unresolved;
    // When the basis is unresolved, the status supplies the reason: outside the length becomes out
    // of range, and non-finite stays non-finite. The stored fraction of 0.25 isn't exported even
    // though it looks usable.
    set.observations[2].status = ScoringPositionStatus::outside_length;
    set.observations[3].basis = ScoringPositionBasis::unresolved;
    set.observations[3].status = ScoringPositionStatus::non_finite;
    const ScoringSpatialWindow window = build_scoring_spatial_window(status, set, kNowUs);
    ASSERT_EQ(window.points.size(), 4u);
    const auto absent = [](const live::LiveChannelValue& v, live::ChannelIssue reason) {
        return v.status == live::ChannelStatus::absent && v.reason == reason;
    };
    EXPECT_TRUE(absent(window.points[0].lap_distance_m, live::ChannelIssue::non_finite));
    EXPECT_TRUE(absent(window.points[1].track_length_m, live::ChannelIssue::out_of_range));
    EXPECT_TRUE(absent(window.points[2].lap_fraction, live::ChannelIssue::out_of_range));
    EXPECT_TRUE(absent(window.points[3].lap_fraction, live::ChannelIssue::non_finite));
    EXPECT_EQ(window.points[0].lap_fraction.status, live::ChannelStatus::derived);
    // The fraction comes from the observation's own field. It isn't worked out again from the
    // distance, which is infinite in this point.
    EXPECT_EQ(window.points[0].lap_fraction.value, 0.25);
    EXPECT_EQ(window.points[0].track_length_m.status, live::ChannelStatus::measured);
}

TEST_F(ScoringWindowBuild, JsonKeysAndValuesByteForByte) {
    live::LiveStatusDto status = scoring_status(replay);
    status.state.kind = live::LiveStateKind::disabled;
    // With nothing observed, the blocks that would describe an observation are written as null or
    // unavailable rather than left out, so the reply keeps the same top-level keys.
    EXPECT_EQ(write_scoring_window_json(build_scoring_spatial_window(status, {}, kNowUs)),
              R"({"schemaVersion":1,"kind":"nativeScoringSpatialWindow","sourceDomain":"scoring","sim":"iracing",)"
              R"("generation":1,"contextRevision":1,"snapshotRevision":50,"state":"empty","reason":"inactive",)"
              R"("adapter":null,"coherence":null,"nativeContinuity":null,"freshness":{"availability":"unavailable"},)"
              R"("coverageEpoch":0,"retainedPointCount":0,"exportedPointCount":0,"evictedPointCount":0,)"
              R"("projectionTruncated":false,"observedCadence":null,"points":[]})");

    status = scoring_status(replay);
    ScoringObservationSet set = observations_before_now(replay, 2);
    // JSON has no way to write NaN, so the channel must turn into an absent status with a reason
    // before it reaches the text.
    set.observations[1].lap_distance_m.value = NAN;
    const std::string text = write_scoring_window_json(build_scoring_spatial_window(status, set, kNowUs));
    // The points run oldest first: stamps 99,970,000 and 99,990,000 µs against a now of
    // 100,000,000 give ages of 30 and 10 ms. The comparison covers key order and number format
    // too, so 20.0 must not become 20.
    EXPECT_EQ(text,
              R"({"schemaVersion":1,"kind":"nativeScoringSpatialWindow","sourceDomain":"scoring","sim":"iracing",)"
              R"("generation":1,"contextRevision":1,"snapshotRevision":50,"state":"partial",)"
              R"("reason":"observedScoringDomain","adapter":{"id":"iracing-sdk-v2","layoutVersion":"2",)"
              R"("simulatorBuild":null,"qualification":"qualified"},"coherence":"guardVerified",)"
              R"("nativeContinuity":"known","freshness":{"availability":"observed","ageMs":10,)"
              R"("staleAfterMs":500,"stale":false,"budget":"measured","nativeContinuity":"known"},)"
              R"("coverageEpoch":6,"retainedPointCount":2,"exportedPointCount":2,"evictedPointCount":2,)"
              R"("projectionTruncated":false,"observedCadence":{"minimumSpacingMs":20.0,"maximumSpacingMs":20.0},)"
              R"("points":[{"producerSnapshotRevision":40,"scoringObservedAtMonotonicMicros":99970000,)"
              R"("observationAgeMs":30,"scoringClockSeconds":100.0,)"
              R"("nativeCompletedLaps":{"status":"measured","value":4},)"
              R"("lapDistanceMetres":{"status":"measured","value":250.0},)"
              R"("sourceNativeLengthMetres":{"status":"measured","value":1000.0},)"
              R"("scoringLapFraction":{"status":"derived","value":0.25}},)"
              R"({"producerSnapshotRevision":40,"scoringObservedAtMonotonicMicros":99990000,)"
              R"("observationAgeMs":10,"scoringClockSeconds":100.02,)"
              R"("nativeCompletedLaps":{"status":"measured","value":4},)"
              R"("lapDistanceMetres":{"status":"absent","reason":"nonFinite"},)"
              R"("sourceNativeLengthMetres":{"status":"measured","value":1000.0},)"
              R"("scoringLapFraction":{"status":"derived","value":0.25}}]})");
}

// ---- the live read ----------------------------------------------------------------------

struct LiveScoringWindowRead : ::testing::Test {
    core::FakeClock clock;
    ScoringReplay run;
    std::unique_ptr<AnalysisKernel> kernel;
    // Statuses are handed out from the front, and the last one stays and is repeated. One entry
    // therefore means a status that holds still, and two mean one that changes after the first
    // read.
    std::deque<live::LiveStatusDto> reads;
    std::atomic<std::uint64_t> host_revision{4};
    // A fixed time for judging the age of observations. It is separate from `clock`, which only
    // drives the read budget, so advancing one doesn't move the other.
    std::uint64_t now_us = 0;
    std::function<void()> between_reads;

    void SetUp() override {
        run.frames(30);
        // Five milliseconds after the newest observation, which is the age the reply should report
        // for it.
        now_us = run.replay.last()->frame->published_stamp_us + 5'000;
        live::LiveStatusDto status = scoring_status(run.replay);
        reads = {status};
        // The state is moved into the kernel, so from here on `run` is only good for its replay,
        // not for its window.
        kernel = std::make_unique<AnalysisKernel>(std::move(run.state));
    }
    LiveReadSource source() {
        LiveReadSource out;
        out.read_status = [this]() -> std::optional<live::LiveStatusDto> {
            live::LiveStatusDto next = reads.front();
            if (reads.size() > 1) reads.pop_front();
            // The hook is taken out before it is called, so it runs once, during the first status
            // read and after that read's value has been picked. Its effect therefore falls between
            // the two reads.
            if (between_reads) std::exchange(between_reads, {})();
            return next;
        };
        // A plain pointer to the fixture's kernel, taken anew for each read. It is null once a
        // test resets the kernel.
        out.kernel = kernel.get();
        out.now_us = [this] { return now_us; };
        return out;
    }
    telemetry::ReadBudget budget(std::chrono::milliseconds span = 2000ms) {
        telemetry::ReadBudget out;
        out.clock = &clock;
        // The deadline counts from the fake clock's time at this call, so a test that advances the
        // clock afterwards uses up the budget.
        out.deadline = clock.monotonic_now() + span;
        return out;
    }
    auto read(const telemetry::ReadBudget& b) {
        // The 4 is the host revision the read expects, equal to the initial value of
        // `host_revision`. Any test that changes one has to consider the other.
        return compute_live_scoring_window(source(), b, host_revision, 4);
    }
};

TEST_F(LiveScoringWindowRead, AnActiveSessionAnswersTheKernelsObservations) {
    const auto reply = read(budget());
    ASSERT_TRUE(reply) << static_cast<int>(reply.error());
    EXPECT_EQ((*reply)["state"], "partial");
    EXPECT_EQ((*reply)["retainedPointCount"], 30);
    EXPECT_EQ((*reply)["points"].size(), 30u);
    // Points are oldest first, so index 29 is the newest of the 30.
    EXPECT_EQ((*reply)["points"][29]["observationAgeMs"], 5);
    // Matches the revision of a window that has been cleared once, by the replay's first frame.
    EXPECT_EQ((*reply)["coverageEpoch"], 2);
    // The same inputs give the same bytes.
    reads = {scoring_status(run.replay)};
    const auto again = read(budget());
    ASSERT_TRUE(again);
    EXPECT_EQ(core::write_json(*again), core::write_json(*reply));
}

TEST_F(LiveScoringWindowRead, AStatusOrRevisionThatMovesBetweenTheReadsIsASourceError) {
    live::LiveStatusDto moved = scoring_status(run.replay);
    moved.context_revision = 2;
    // The first read sees the original status and the second the moved one. Observations taken in
    // between can't be tied to either, so the whole read fails.
    reads = {scoring_status(run.replay), moved};
    auto reply = read(budget());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LiveReadFailure::source_error);

    live::LiveStatusDto lapped = scoring_status(run.replay);
    // Only the last lap differs here: a lap that closes between the reads is enough to fail it,
    // even with the context unchanged.
    lapped.last_lap = live::LastLapStatus{};
    reads = {scoring_status(run.replay), lapped};
    reply = read(budget());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LiveReadFailure::source_error);

    reads = {scoring_status(run.replay)};
    // The status stays the same in this case, so the failure comes from the host revision alone,
    // which no longer equals the expected 4.
    between_reads = [this] { host_revision.store(5); };
    reply = read(budget());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LiveReadFailure::source_error);
}

TEST_F(LiveScoringWindowRead, AnEndedBudgetIsDeadlineExceeded) {
    telemetry::ReadBudget ended = budget(1ms);
    // The deadline was set 1 ms ahead, so advancing by 2 ms puts it in the past before the read
    // begins.
    clock.advance(2ms);
    const auto reply = read(ended);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LiveReadFailure::deadline_exceeded);
}

TEST_F(LiveScoringWindowRead, AKernelBehindTheStatusIsWaitedForWithinTheBudget) {
    const std::function<void(live::LiveStatusDto&)> ahead[] = {
        [](live::LiveStatusDto& s) { s.context_revision = 2; },
        // The status has seen a lap close that the kernel has not counted yet.
        [](live::LiveStatusDto& s) {
            s.last_lap = live::LastLapStatus{};
            // The lap belongs to the kernel's current generation, so it can't be dismissed as
            // coming from another run. The kernel is behind by laps, not by epoch.
            s.last_lap->generation = 1;
            s.last_lap->ordinal = 2;
        },
    };
    for (const auto& edit : ahead) {
        live::LiveStatusDto status = scoring_status(run.replay);
        edit(status);
        reads = {status};
        // The kernel never catches up: only the budget's end stops the wait.
        std::atomic<bool> done{false};
        // The read waits on this thread, and the fake clock moves only when told to, so a second
        // thread must advance it. At 5 ms a tick, the 100 ms budget ends after about 20 ticks.
        std::thread ticking([&] {
            while (!done.load()) {
                clock.advance(5ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto reply = read(budget(100ms));
        // The thread is stopped and joined before the assertions, because a failed ASSERT returns
        // from the test at once, and destroying a thread that is still joinable ends the process.
        done.store(true);
        ticking.join();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), LiveReadFailure::deadline_exceeded);
    }
}

TEST_F(LiveScoringWindowRead, AnUnusableStatusReadsNoObservations) {
    live::LiveStatusDto stale = scoring_status(run.replay);
    // The window builder does show observations under a stale status when it is given some. The
    // live read never fetches them for such a status, so the builder gets an empty set and the
    // reply is empty.
    stale.state.kind = live::LiveStateKind::stale;
    reads = {stale};
    // With the kernel gone, the source carries a null pointer, so a good reply shows that the read
    // got by without the kernel.
    kernel.reset();  // never asked
    const auto reply = read(budget());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["state"], "empty");
    EXPECT_EQ((*reply)["reason"], "noObservations");
    // Zero is the coverage epoch of an empty observation set. The kernel's own window would have
    // given 2.
    EXPECT_EQ((*reply)["coverageEpoch"], 0);
}

}  // namespace
}  // namespace zv::kernel
