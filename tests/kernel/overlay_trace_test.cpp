// The overlay trace state the kernel step fills for the fast lane: which
// frames become trailing samples and which follow a gap, the bounded buffer,
// the counters, the epochs it follows, and the wheel slip on frames that
// carry wheel readings.

#include "kernel/overlay_trace.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_replay_fixture.hpp"
#include "kernel/kernel_step.hpp"
#include "live/lmu/decode.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

using test::FrameReplay;

// The cell's mutex is held just while the five parts are copied, so the checks read one consistent
// snapshot and no lock stays open when the test steps the kernel again. A snapshot does not follow
// later steps; after each step the tests have to call this again.
OverlayTraceState trace_of(const KernelState& state) {
    const OverlayTraceCell& cell = *state.frame_analysis.overlay_trace;
    const std::lock_guard lock(cell.mutex);
    OverlayTraceState copy;
    copy.epoch = cell.state.epoch;
    copy.stale = cell.state.stale;
    copy.counters = cell.state.counters;
    copy.trailing = cell.state.trailing;
    copy.wheel_slip = cell.state.wheel_slip;
    return copy;
}

// Seventy frames go into a buffer that keeps the newest 64, so 70 − 64 = 6 are counted as dropped.
// The first frame is at 100 s and the seventieth is 69 steps of 1/60 s later, at 101.15 s. With a
// lap every 20 frames, the lap number changes three times in the run.
TEST(OverlayTrace, ReplayedFramesFillTheNewestSixtyFourSamples) {
    KernelState state = *KernelState::build(64);
    FrameReplay replay;  // 60 Hz, a lap every 20 frames
    testing::replay_frames(state, replay, 70);

    const OverlayTraceState trace = trace_of(state);
    ASSERT_EQ(trace.trailing.count, kTrailingCapacity);
    EXPECT_EQ(trace.trailing.dropped, 6u);
    EXPECT_TRUE(trace.trailing.at(0).gap_before);  // what came before it was dropped
    // The buffer spans lap changes as well, and these must not count as gaps: the frames are still
    // 1/60 s apart.
    for (std::size_t i = 1; i < trace.trailing.count; ++i) EXPECT_FALSE(trace.trailing.at(i).gap_before) << i;
    EXPECT_NEAR(trace.trailing.newest()->session_time, 100.0 + 69.0 / 60.0, 1e-9);
    EXPECT_EQ(trace.counters.resets, 1u);  // the first epoch taken over
    EXPECT_EQ(trace.counters.lap_number_changes, 3u);
    EXPECT_EQ(trace.counters, read_overlay_trace_counters(*state.frame_analysis.overlay_trace));

    // Bound by reference into the local snapshot, which stays alive to the end of the test.
    const TrailingSample& newest = *trace.trailing.newest();
    EXPECT_EQ(newest[TrailingChannel::speed].status, ReadingStatus::valid);
    EXPECT_EQ(newest[TrailingChannel::lap_fraction].status, ReadingStatus::valid);
    EXPECT_EQ(newest[TrailingChannel::throttle], (TrailingReading{ReadingStatus::valid, 1.0F}));
    // No reference lap yet, and these frames carry no wheel readings.
    for (const TrailingChannel channel : {TrailingChannel::delta, TrailingChannel::wheel_lock,
                                          TrailingChannel::wheel_spin, TrailingChannel::slip_angle_difference,
                                          TrailingChannel::steering, TrailingChannel::brake_pressure}) {
        EXPECT_EQ(newest[channel].status, ReadingStatus::not_provided) << static_cast<int>(channel);
    }
}

// Each case replays three ordinary frames on a fresh state and then sends a fourth whose session
// time lies a chosen step after the third. The step decides whether the fourth becomes a sample
// and whether that sample is marked as following a gap.
TEST(OverlayTrace, WhichFramesBecomeSamplesAndWhichFollowAGap) {
    struct Case {
        const char* name;
        double step;  // seconds after the previous frame
        std::uint64_t dropped;
        bool taken;
        bool gap;
        std::uint64_t regressions;
    };
    // A step of 0.015 s is below 1/60 s (about 0.0167 s), so that frame is skipped. A step of 0.1
    // s still continues the trace, while 0.2 s breaks it. A clock running backwards is taken as a
    // new sample after a gap and counted as a regression, not skipped like a repeated time.
    const std::vector<Case> cases = {
        {"a 60 Hz step", 1.0 / 60.0, 0, true, false, 0},
        {"the same time again", 0.0, 0, false, false, 0},
        {"too close for 60 Hz", 0.015, 0, false, false, 0},
        {"a tenth of a second", 0.1, 0, true, false, 0},
        {"two tenths", 0.2, 0, true, true, 0},
        {"backwards", -0.5, 0, true, true, 1},
        {"after dropped frames", 1.0 / 60.0, 2, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelState state = *KernelState::build(64);
        FrameReplay replay;
        testing::replay_frames(state, replay, 3);
        const double before = trace_of(state).trailing.newest()->session_time;
        // Here the session time moves on by an ordinary 1/60 s, so the gap can come only from the
        // lost frames and not from the clock.
        if (c.dropped != 0) replay.drop_before_next(c.dropped);
        step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) { f.session_time = before + c.step; }));

        const OverlayTraceState trace = trace_of(state);
        ASSERT_EQ(trace.trailing.count, c.taken ? 4u : 3u);
        // For a skipped frame the newest sample is still the third one, which followed the second
        // without a gap; hence the table expects false there.
        EXPECT_EQ(trace.trailing.newest()->gap_before, c.gap);
        EXPECT_EQ(trace.counters.clock_regressions, c.regressions);
        // Lost frames also mark the trace stale. A long step or a backward clock gives a gap but
        // leaves the trace fresh.
        EXPECT_EQ(trace.stale, c.dropped != 0);
    }
}

// The steps build on each other: five frames, a loss under the same epoch, one frame of recovery,
// then a loss that brings a newer epoch. The first loss keeps the samples, the second clears them.
TEST(OverlayTrace, FollowsNewerEpochsOnlyAndMarksASourceLossStale) {
    KernelState state = *KernelState::build(64);
    const OverlayTraceCell& tap = *state.frame_analysis.overlay_trace;
    EXPECT_EQ(read_trace_stamp(tap), TraceStamp{}) << "nothing taken yet";
    FrameReplay replay;
    testing::replay_frames(state, replay, 5);
    const TraceStamp fifth = read_trace_stamp(tap);
    EXPECT_EQ(fifth.presence, 1u);
    EXPECT_EQ(fifth.sequence, 5u) << "one step a frame";

    // Lost under the same epoch: stale, and the next sample follows a gap.
    live::SinkContext same = replay.context();
    // Stepping with a context instead of a frame tells the kernel that the source is gone. The
    // five samples stay, and the stamp keeps its identity but reports no presence.
    step_analysis_kernel(state, same);
    EXPECT_TRUE(trace_of(state).stale);
    EXPECT_EQ(trace_of(state).trailing.count, 5u);
    const TraceStamp lost_frame = read_trace_stamp(tap);
    EXPECT_EQ(lost_frame.presence, 0u) << "no live frame while the source is lost";
    EXPECT_EQ(lost_frame.identity, fifth.identity);
    testing::replay_frames(state, replay, 1);
    EXPECT_FALSE(trace_of(state).stale);
    EXPECT_TRUE(trace_of(state).trailing.newest()->gap_before);
    // The sequence goes from 5 to 6 over the loss and the recovering frame together, so the step
    // without a frame was not counted.
    EXPECT_EQ(read_trace_stamp(tap).sequence, 6u);

    // A newer epoch starts the state over, counting one more reset.
    const live::SinkContext lost = replay.lose_source();
    step_analysis_kernel(state, lost);
    OverlayTraceState trace = trace_of(state);
    EXPECT_NE(read_trace_stamp(tap).identity, fifth.identity) << "another observation";
    EXPECT_EQ(trace.counters.resets, 2u);
    EXPECT_EQ(trace.trailing.count, 0u);
    EXPECT_EQ(trace.epoch->context_revision, lost.context_revision);

    // The inputs that moved the stamp are announced once, after the step.
    OverlayTraceCell& cell = *state.frame_analysis.overlay_trace;
    // The steps above leave an announcement pending. The first call raises the generation by one
    // and uses it up, so a second call with no new input must leave the generation alone.
    const std::uint64_t announced = cell.advanced.generation();
    announce_overlay_trace(cell);
    EXPECT_EQ(cell.advanced.generation(), announced + 1);
    announce_overlay_trace(cell);
    EXPECT_EQ(cell.advanced.generation(), announced + 1) << "nothing new since";

    // An older epoch is never taken back, whatever reaches the cell, and
    // moves nothing to announce.
    const live::LiveObservation frame = replay.next();
    const TimingView timing = timing_view_of(frame);
    // The input goes straight to the cell, past the kernel step, to offer it an epoch older than
    // the one it follows. The input holds pointers to the frame and its timing view, so both are
    // named locals that outlive the call.
    advance_overlay_trace(cell, OverlayTraceInput{.epoch = ObservationEpoch{1, 0, 0},
                                                  .frame = &frame,
                                                  .timing = &timing,
                                                  .reference_revision = 0,
                                                  .delta = std::nullopt});
    trace = trace_of(state);
    EXPECT_EQ(trace.epoch->context_revision, lost.context_revision);
    EXPECT_EQ(trace.trailing.count, 0u);
    announce_overlay_trace(cell);
    EXPECT_EQ(cell.advanced.generation(), announced + 1);
}

TEST(OverlayTrace, WheelSlipOfFramesThatCarryWheelReadings) {
    // The slip readings reach the samples only with the trailing trace switched on, so the switch
    // is written before the first frame.
    KernelState state = *KernelState::build(64);
    write_trace_tap_switches(*state.frame_analysis.overlay_trace, TraceTapSwitches{.trailing_trace = true});
    FrameReplay replay(test::FrameReplaySettings{.simulator = core::SimulatorKind::lmu});
    testing::replay_frames(state, replay, 30, test::rolling_lmu());
    // Not learned yet: the slip angle is there, lock and spin are not.
    TrailingSample newest = *trace_of(state).trailing.newest();
    EXPECT_EQ(newest[TrailingChannel::wheel_lock].status, ReadingStatus::not_provided);
    EXPECT_EQ(newest[TrailingChannel::slip_angle_difference], (TrailingReading{ReadingStatus::valid, 0.0F}));

    // Together with the first 30 frames this makes 230, about 3.8 s at 60 Hz, enough for both
    // axles to become ready where half a second was not.
    testing::replay_frames(state, replay, 200, test::rolling_lmu());  // over three seconds of free rolling
    OverlayTraceState trace = trace_of(state);
    EXPECT_EQ(trace.wheel_slip.front_ready, 1);
    EXPECT_EQ(trace.wheel_slip.rear_ready, 1);
    EXPECT_NEAR(trace.wheel_slip.front.radius_m, 0.32F, 1e-4);

    // The front wheels turning at 80 rad/s lock: 80 × 0.32 / 30 − 1.
    testing::replay_frames(state, replay, 1, test::rolling_lmu(80.0F));
    // The sample is copied, because the snapshot that trace_of returns is gone at the end of this
    // statement.
    newest = *trace_of(state).trailing.newest();
    EXPECT_EQ(newest[TrailingChannel::wheel_lock].status, ReadingStatus::valid);
    // At 80 rad/s the tyre surface moves at 80 × 0.32 = 25.6 m/s against 30 m/s of the car. The
    // lock is stored as the positive shortfall, 1 − 25.6 / 30, or about 0.147. The rear wheels
    // still roll freely, so spin is valid and zero.
    EXPECT_NEAR(newest[TrailingChannel::wheel_lock].value, 1.0 - 80.0 * 0.32 / 30.0, 1e-3);
    EXPECT_EQ(newest[TrailingChannel::wheel_spin], (TrailingReading{ReadingStatus::valid, 0.0F}));

    // A newer epoch learns again.
    step_analysis_kernel(state, replay.lose_source());
    trace = trace_of(state);
    // Comparing with a default state shows that the learned radii and the ready marks go together;
    // none of it carries over to the new epoch.
    EXPECT_EQ(trace.wheel_slip, WheelSlipState{});
}

// Steering is taken for the input trace or the trailing trace, the slip
// readings only for the trailing trace; the slip learning goes on meanwhile.
TEST(OverlayTrace, TheTapsSwitchesSelectTheChannelsItCollects) {
    // The rolling values are applied first, then the detail is copied, given a steering value and
    // attached again. In this order the frame carries both the wheel readings and the steering.
    const auto steering_lmu = [](live::LiveFrame& f) {
        test::rolling_lmu()(f);
        auto detail = std::make_shared<live::lmu::FrameDetail>(*f.lmu_detail);
        detail->player.steering = live::ChannelCheck::valid_f32(0.25F);
        live::lmu::attach_detail(f, detail);
    };
    struct Case {
        const char* name;
        TraceTapSwitches switches;
        bool steering;
        bool slip;
    };
    // The last case turns the input steering off but still expects a steering reading, since the
    // trailing trace alone is enough to collect it.
    const std::vector<Case> cases = {
        {"the defaults", {}, true, false},
        {"no input steering", {.steering_shown = 0}, false, false},
        {"a trailing trace", {.steering_shown = 0, .trailing_trace = true}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelState state = *KernelState::build(64);
        write_trace_tap_switches(*state.frame_analysis.overlay_trace, c.switches);
        FrameReplay replay(test::FrameReplaySettings{.simulator = core::SimulatorKind::lmu});
        // As many frames as the slip test needs to become ready. With fewer, lock and spin would
        // be missing for want of learning and would say nothing about the switches.
        testing::replay_frames(state, replay, 230, steering_lmu);
        const OverlayTraceState trace = trace_of(state);
        EXPECT_EQ(trace.wheel_slip.front_ready, 1) << "learned whatever is collected";
        const TrailingSample& newest = *trace.trailing.newest();
        EXPECT_EQ(newest[TrailingChannel::steering].status, c.steering ? ReadingStatus::valid : ReadingStatus::not_provided);
        for (const TrailingChannel channel :
             {TrailingChannel::wheel_lock, TrailingChannel::wheel_spin, TrailingChannel::slip_angle_difference}) {
            EXPECT_EQ(newest[channel].status, c.slip ? ReadingStatus::valid : ReadingStatus::not_provided)
                << static_cast<int>(channel);
        }
        // Speed does not depend on the switches, which shows that samples were taken in all three
        // cases.
        EXPECT_EQ(newest[TrailingChannel::speed].status, ReadingStatus::valid);
    }
}

}  // namespace
}  // namespace zv::kernel
