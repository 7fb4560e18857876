// The kernel step over replayed frame sequences: admission by epoch, lap
// windows and their retention, and what bad input turns into.

#include "kernel/kernel_step.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

using test::FrameReplay;
using test::FrameReplaySettings;

// Every test starts from its own state, moved out of the build result. The capacity has to be one
// that `build` accepts; the eviction test at the end shows a refused one.
KernelState fresh_kernel(std::size_t sample_capacity = kDefaultSampleCapacity) {
    auto state = KernelState::build(sample_capacity);
    EXPECT_TRUE(state);
    return std::move(*state);
}

// Results are indexed by call, so `results[20]` belongs to the 21st frame of this batch. The
// replay keeps its position between calls, and a second batch carries on where the first one
// stopped.
std::vector<StepResult> run_frames(KernelState& state, FrameReplay& replay, int count) {
    std::vector<StepResult> results;
    for (int i = 0; i < count; ++i) results.push_back(step_analysis_kernel(state, replay.next()));
    return results;
}

// A snapshot in retention order, oldest first. It does not follow later steps, so take it after
// the last frame a test feeds.
std::vector<SharedRetainedWindow> retained_of(const KernelState& state) {
    std::vector<SharedRetainedWindow> out;
    state.observation.retained.for_each([&](const SharedRetainedWindow& w) { out.push_back(w); });
    return out;
}

// Requires an open window. The reference points into that window, so read it at once and ask again
// after each step, since a step can close or replace the window.
const std::vector<Limitation>& open_flags(const KernelState& state) {
    return state.observation.open->completeness.limitations;
}

TEST(KernelStep, SteadyLapsAreRetainedWithTheirOfficialRecords) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    // A replayed lap is 20 frames, so indices 0 to 60 cross the line at 20, 40 and 60.
    const std::vector<StepResult> results = run_frames(state, replay, 61);  // three line crossings
    EXPECT_EQ(results[0], StepResult::frame_applied);
    EXPECT_EQ(results[20], StepResult::retained);  // the record arrives with the crossing
    EXPECT_EQ(results[40], StepResult::retained);
    EXPECT_EQ(results[60], StepResult::retained);

    const auto retained = retained_of(state);
    ASSERT_EQ(retained.size(), 3u);
    // The first lap started mid-lap; the next ones on a vouched line.
    EXPECT_EQ(retained[0]->completeness.limitations, std::vector{Limitation::started_mid_lap});
    EXPECT_EQ(retained[0]->completeness.state, Completeness::partial);
    const RetainedWindow& lap = *retained[1];
    EXPECT_TRUE(lap.completeness.limitations.empty());
    EXPECT_EQ(lap.completeness.state, Completeness::complete);
    // Two crossings lie 20 frames apart and a crossing frame is counted in one window only;
    // counting it in both would give 21.
    EXPECT_EQ(lap.completeness.observed_samples, 20u);
    EXPECT_EQ(lap.completeness.native_missed_ticks, 0u);
    EXPECT_EQ(lap.timing.basis, TimingBasis::native_publication);
    // 20 frames at 60 per second make a lap of about 0.333 s.
    EXPECT_EQ(lap.lap_duration, MeasuredValue::measured(20.0 / 60.0, Unit::seconds));
    EXPECT_TRUE(lap.min_speed.available());
    EXPECT_EQ(lap.official_validity, live::Validity::unknown);  // the simulator's verdict is not in the frame
    ASSERT_TRUE(lap.official);
    EXPECT_EQ(lap.official->record.lap_number, 2u);
    EXPECT_EQ(lap.header.epoch, (ObservationEpoch{1, 1, 0}));
    EXPECT_EQ(state.observation.candidates.size(), 3u);
    EXPECT_EQ(state.track_text, "Replay Ring");
}

TEST(KernelStep, TheSameSequenceGivesTheSameDigests) {
    // Kernel and replay are both built inside the lambda, so the two runs share nothing and equal
    // digests can only come from equal input. The 81 frames cross the line at 20, 40, 60 and 80,
    // hence four windows.
    const auto digests_of_run = [] {
        KernelState state = fresh_kernel();
        FrameReplay replay;
        run_frames(state, replay, 81);
        std::vector<std::string> digests;
        for (const auto& window : retained_of(state)) digests.push_back(window->provenance_digest);
        return digests;
    };
    const std::vector<std::string> first = digests_of_run();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first, digests_of_run());
    for (const std::string& digest : first) {
        // 64 lowercase hex digits, the text form of a 32-byte digest.
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(first[1], first[2]);  // the scope and samples differ per lap
}

TEST(KernelStep, AdmissionByEpochAndSimulator) {
    KernelState state = fresh_kernel();
    // The kernel sees generation 2 first, which makes everything from the default replay older
    // than its current epoch.
    FrameReplaySettings newer;
    newer.generation = 2;
    FrameReplay current(newer);
    FrameReplay older;
    run_frames(state, current, 5);
    // Taken before the four refused messages and compared after them: a refusal must neither add a
    // sample nor restart the observation.
    const std::uint64_t samples = state.observation.open->completeness.observed_samples;
    const std::uint64_t scope = state.observation.observation_scope_epoch;

    EXPECT_EQ(step_analysis_kernel(state, older.next()), StepResult::stale);
    // A loss notice goes through the same epoch check as a frame; otherwise a late notice from an
    // older generation would wipe the current window.
    EXPECT_EQ(step_analysis_kernel(state, older.lose_source()), StepResult::stale);
    EXPECT_EQ(step_analysis_kernel(state, current.repeat()), StepResult::duplicate);
    live::LiveObservation wrong = current.next();
    // Only the simulator differs; the frame is otherwise the next one in sequence, so the result
    // cannot come from the stale or duplicate check.
    wrong.context.selected_source = core::SimulatorKind::lmu;
    EXPECT_EQ(step_analysis_kernel(state, wrong), StepResult::wrong_simulator);
    EXPECT_EQ(state.observation.open->completeness.observed_samples, samples);
    EXPECT_EQ(state.observation.observation_scope_epoch, scope);

    // This frame has the right epoch and simulator, so the refusal comes from the missing timing
    // alone.
    const auto no_block = current.next([](live::LiveFrame& f) { f.step_observable = false; });
    EXPECT_EQ(step_analysis_kernel(state, no_block), StepResult::no_timing_block);
}

TEST(KernelStep, SourceLostMidLapDropsTheWindowAndOlderFramesBecomeStale) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    // 30 frames pass the line at 20, so lap 1 is already retained and lap 2 is half done. The loss
    // has to discard both.
    run_frames(state, replay, 30);
    ASSERT_TRUE(state.observation.open);
    // Copied before the loss so that it keeps the old context, and can be offered again once the
    // epoch has moved on.
    const live::LiveObservation before = *replay.last();

    EXPECT_EQ(step_analysis_kernel(state, replay.lose_source()), StepResult::source_lost_applied);
    EXPECT_FALSE(state.observation.open);
    EXPECT_TRUE(state.observation.retained.empty());
    // The second number goes from 1 to 2 with the loss, which is what makes the saved frame stale
    // below.
    EXPECT_EQ(state.observation.epoch, (ObservationEpoch{1, 2, 0}));
    // The same notice again only clears the candidate records.
    const std::uint64_t resets = state.observation.candidate_reset_count;
    EXPECT_EQ(step_analysis_kernel(state, replay.context()), StepResult::source_lost_applied);
    EXPECT_EQ(state.observation.candidate_reset_count, resets + 1);

    EXPECT_EQ(step_analysis_kernel(state, before), StepResult::stale);
    EXPECT_EQ(step_analysis_kernel(state, replay.next()), StepResult::frame_applied);
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::started_mid_lap));
}

TEST(KernelStep, ASkippedLapCounterRestartsTheObservation) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    run_frames(state, replay, 30);
    // Kept to show that a window existed before the jump; without it, the zero found afterwards
    // would prove nothing.
    const std::size_t retained = state.observation.retained.size();
    const std::uint64_t scope = state.observation.observation_scope_epoch;
    replay.skip_laps(2);
    EXPECT_EQ(step_analysis_kernel(state, replay.next()), StepResult::frame_applied);
    EXPECT_EQ(state.observation.observation_scope_epoch, scope + 1);
    EXPECT_EQ(state.observation.retained.size(), 0u);  // the epoch's windows are dropped, not closed
    EXPECT_GE(retained, 1u);
    // The jumping frame is not thrown away: it becomes the first sample of the new window.
    EXPECT_EQ(state.observation.open->completeness.observed_samples, 1u);
}

TEST(KernelStep, ALapWithoutItsRecordIsRetainedOnceTwoLaterLapsClosed) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    run_frames(state, replay, 10);
    // Held from frame 10 on, before the first crossing, so none of the three laps gets its record.
    replay.hold_official_time(true);
    run_frames(state, replay, 11);  // lap 1 closes at frame 20, its record waits
    EXPECT_EQ(state.observation.pending.size(), 1u);
    EXPECT_TRUE(state.observation.retained.empty());
    run_frames(state, replay, 20);  // lap 2 closes: two pending
    EXPECT_EQ(state.observation.pending.size(), 2u);
    // The 61st frame, index 60, closes lap 3. At most two laps wait for a record, so the third
    // pushes out the oldest, which is why only the last result of the batch says `retained`.
    const std::vector<StepResult> third = run_frames(state, replay, 20);
    EXPECT_EQ(third.back(), StepResult::retained);  // lap 3 closes and pushes lap 1 out
    const auto retained = retained_of(state);
    ASSERT_EQ(retained.size(), 1u);
    EXPECT_FALSE(retained[0]->official);
    EXPECT_EQ(retained[0]->official_validity, live::Validity::unknown);
    EXPECT_EQ(retained[0]->timing.basis, TimingBasis::unavailable);
}

TEST(KernelStep, BadReadingsBecomeLimitationsAndKeepTheirSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KernelState state = fresh_kernel();
    FrameReplay replay;
    run_frames(state, replay, 3);

    // The next frame reuses the previous clock value. Standing still is enough for
    // `clock_regressed`, yet the window stays open, unlike the ten-second jump in the next test.
    const double clock = replay.last()->frame->frame_clock;
    step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) {
        f.frame_clock = clock;  // the clock did not advance
        f.session_time_check = live::ChannelCheck::valid_f32(static_cast<float>(clock));
    }));
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::clock_regressed));
    EXPECT_EQ(state.observation.open->completeness.observed_samples, 4u);

    step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) { f.speed = live::ChannelCheck::valid_f32(nan); }));
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::non_finite));

    step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) {
        f.lap_fraction = live::ChannelCheck::valid_f32(std::numeric_limits<float>::infinity());
    }));
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::spatial_regressed));

    step_analysis_kernel(state, replay.next([](live::LiveFrame& f) { f.on_track_tag = live::SignalTag::unknown; }));
    // All the bad frames land in one window, so each check looks for a flag of its own that an
    // earlier frame could not have set.
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::missing_track_signal));
    step_analysis_kernel(state, replay.next([](live::LiveFrame& f) { f.on_track = false; }));
    EXPECT_TRUE(has_limitation(open_flags(state), Limitation::context_discontinuity));
    // 3 good frames and 5 bad ones: a doubtful reading marks the window but its sample still
    // counts.
    EXPECT_EQ(state.observation.open->completeness.observed_samples, 8u);

    // The lap still closes and is retained, partial, its sample metrics withheld.
    run_frames(state, replay, 20);
    // 28 frames in all, past the line at 20, so the first retained window is the one marked above.
    const auto retained = retained_of(state);
    ASSERT_FALSE(retained.empty());
    EXPECT_EQ(retained[0]->completeness.state, Completeness::partial);
    EXPECT_EQ(retained[0]->max_speed.reason, EvalReason::insufficient_coverage);
}

TEST(KernelStep, TimeJumpingBackwardsRestartsTheObservation) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    run_frames(state, replay, 5);
    const std::uint64_t scope = state.observation.observation_scope_epoch;
    const double clock = replay.last()->frame->frame_clock;
    // Both clocks go back together by far more than a frame's length. The frame is accepted, but
    // as the start of a new observation rather than as a sample of the old window.
    const auto back = replay.next([&](live::LiveFrame& f) {
        f.session_time = clock - 10.0;
        f.frame_clock = clock - 10.0;
    });
    EXPECT_EQ(step_analysis_kernel(state, back), StepResult::frame_applied);
    EXPECT_EQ(state.observation.observation_scope_epoch, scope + 1);
    EXPECT_EQ(state.observation.open->completeness.observed_samples, 1u);
}

TEST(KernelStep, DropsAndMissedTicksMarkTheWindow) {
    KernelState state = fresh_kernel();
    FrameReplay replay;
    run_frames(state, replay, 3);
    replay.next();  // one frame the kernel never sees
    replay.next();
    replay.drop_before_next(1);
    step_analysis_kernel(state, replay.next());  // two ticks skipped, one of them a reported drop
    const CompletenessRecord& completeness = state.observation.open->completeness;
    EXPECT_EQ(completeness.transport_dropped_samples, 1u);
    // Two ticks are missing and one is explained by the reported drop, so 2 - 1 = 1 is left as a
    // native miss. The same gap is never counted twice.
    EXPECT_EQ(completeness.native_missed_ticks, 1u);
    EXPECT_TRUE(has_limitation(completeness.limitations, Limitation::transport_gap));
    EXPECT_TRUE(has_limitation(completeness.limitations, Limitation::native_gap));
}

TEST(KernelStep, AFullSampleBufferEvictsTheOldest) {
    KernelState state = fresh_kernel(4);
    FrameReplay replay;
    run_frames(state, replay, 6);
    const CompletenessRecord& completeness = state.observation.open->completeness;
    EXPECT_EQ(state.observation.open->samples.size(), 4u);
    // 6 frames into 4 places: 2 are evicted, while `observed_samples` keeps counting all 6.
    EXPECT_EQ(completeness.evicted_samples, 2u);
    EXPECT_EQ(completeness.observed_samples, 6u);
    EXPECT_TRUE(has_limitation(completeness.limitations, Limitation::buffer_eviction));
    // A capacity beyond the accepted range makes the build fail; it is not cut down to fit.
    EXPECT_FALSE(KernelState::build(65'537));
}

TEST(KernelStep, UnknownContinuityComparesFramesDirectly) {
    FrameReplaySettings settings;
    // Without known continuity there are no tick counts to rely on, yet a repeated frame must
    // still be found as a duplicate.
    settings.continuity_known = false;
    settings.qualified_adapter = false;
    KernelState state = fresh_kernel();
    FrameReplay replay(settings);
    run_frames(state, replay, 41);
    EXPECT_EQ(step_analysis_kernel(state, replay.repeat()), StepResult::duplicate);
    const auto retained = retained_of(state);
    ASSERT_EQ(retained.size(), 2u);
    const RetainedWindow& lap = *retained[1];
    // The whole list is compared, order included. Lap 2 began at the line, so `started_mid_lap`
    // must not appear.
    EXPECT_EQ(lap.completeness.limitations,
              (std::vector{Limitation::native_continuity_unknown, Limitation::source_unqualified}));
    // Unset, not zero: a zero would claim that no tick was missed.
    EXPECT_FALSE(lap.completeness.native_missed_ticks);
    EXPECT_FALSE(lap.header.first_native_tick);
    ASSERT_TRUE(lap.timing.bracket);  // benign limitations and both line brackets known
    EXPECT_GT(lap.timing.bracket->lower_seconds, 0.0);
}

}  // namespace
}  // namespace zv::kernel
