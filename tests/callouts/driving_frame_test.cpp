/*
 * Checks how a committed frame becomes the driving part of the trigger context. Each test builds
 * small frames, passes them through fill_driving_inputs and reads back the spotter side or the
 * coaching reading. The frame supplies the cars beside and the session, while the attached runtime
 * context supplies pace, reference and braking cue. One DrivingMemory is handed to successive
 * calls of a test, because a fresh lap can only be told by comparing with the call before.
 */
#include "callouts/driving_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace zv::callouts {
namespace {

// An empty cars_beside sets the missing flag and leaves the raw value at 0. Without a context the
// frame carries no readout, which later yields no coaching reading.
readout::CommittedFrame frame_with(std::optional<std::uint8_t> cars_beside,
                                    std::shared_ptr<const readout::RuntimeContext> context = nullptr) {
    auto f = std::make_shared<live::LiveFrame>();
    f->car_left_right_missing = !cars_beside;
    f->car_left_right = cars_beside.value_or(0);
    f->session_unique_id = 5;
    readout::CommittedFrame committed;
    committed.frame = std::move(f);
    committed.context = std::move(context);
    return committed;
}

TEST(DrivingInputs, TheCarsBesideSignalAsASpotterSide) {
    // Raw values 1 to 6 become the side one lower, so 3 gives 2. A missing signal, 0, 7 and 200
    // give 6, the code for no reading.
    const struct {
        std::optional<std::uint8_t> raw;
        std::uint8_t side;
    } cases[] = {{std::nullopt, 6}, {0, 6}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {200, 6}};
    DrivingMemory memory;
    TriggerContext context;
    for (const auto& c : cases) {
        fill_driving_inputs(frame_with(c.raw), 0, memory, context);
        EXPECT_EQ(context.driving.spotter.side, c.side) << int(c.raw.value_or(255));
        EXPECT_FALSE(context.driving.coaching);
    }
    // Readings of two sessions do not share an identity.
    fill_driving_inputs(frame_with(2), 0, memory, context);
    const std::uint64_t first = context.driving.spotter.identity;
    readout::CommittedFrame other = frame_with(2);
    // The frame is copied and only its session id edited, so a different identity can come from
    // nothing but the session.
    auto changed = std::make_shared<live::LiveFrame>(*other.frame);
    changed->session_unique_id = 6;
    other.frame = changed;
    fill_driving_inputs(other, 0, memory, context);
    EXPECT_NE(context.driving.spotter.identity, first);
    // The call before left side 1 in the context; a commit without a frame must overwrite it with
    // 6 instead of leaving the old car standing.
    fill_driving_inputs(readout::CommittedFrame{}, 0, memory, context);
    EXPECT_EQ(context.driving.spotter.side, 6);
}

TEST(DrivingInputs, TheKernelsPaceReferenceAndBrakingCue) {
    auto runtime = std::make_shared<readout::RuntimeContext>();
    readout::KernelReadout& readout = runtime->readout;
    readout::ReferenceDescriptor reference;
    reference.revision = 4;
    reference.lap_time_ms = 90'500;
    readout.reference.reference = reference;
    readout.pace.stint = 2;
    readout.pace.stint_eligible_laps = 7;
    readout.pace.consistency_verdict = readout::ConsistencyVerdict::worsening;
    readout.pace.laps = {{11, 91'000, readout::PaceLapStatus::eligible, std::nullopt},
                         {12, 99'000, readout::PaceLapStatus::outlier, std::nullopt}};
    // These four numbers cover the ways a measurement arrives: usable, absent, derived but not a
    // number, and stale with a value still inside. Just the first may reach the coaching reading.
    readout.pace.ema_s = readout::MeasuredNumber::derived(90.8);
    readout.pace.sigma_s = readout::MeasuredNumber::absent(readout::AbsentReason::insufficient_laps);
    readout.pace.deg_slope_s_per_lap = readout::MeasuredNumber::derived(std::nan(""));
    readout.pace.vs_target_s = readout::MeasuredNumber{readout::ValueStatus::stale, 0.2, 900, {}};
    readout.cue.phase = readout::CuePhase::verdict;
    readout.cue.zone = readout::ZoneRef{3, "Hairpin"};
    readout.cue.onset_delta_m = 6.5;

    DrivingMemory memory;
    TriggerContext context;
    fill_driving_inputs(frame_with(std::nullopt, runtime), 0, memory, context);
    ASSERT_TRUE(context.driving.coaching);
    const CoachingReading& c = *context.driving.coaching;
    EXPECT_EQ(c.reference_key, 4U);
    // The reference lap arrives in milliseconds and is handed on in seconds: 90500 becomes 90.5.
    EXPECT_EQ(c.reference_pace_s, 90.5);
    EXPECT_EQ(c.stint_key, 2U);
    EXPECT_EQ(c.completed_valid_laps, 7U);
    EXPECT_EQ(c.consistency_verdict, 1);
    EXPECT_EQ(c.laps, (std::vector<CoachingLap>{{11, 91'000, false}, {12, 99'000, true}}));
    EXPECT_EQ(c.fresh_lap, 1);
    EXPECT_EQ(c.estimate_s, 90.8);
    EXPECT_FALSE(c.consistency_s);
    EXPECT_FALSE(c.degradation_s_per_lap);  // not a number
    EXPECT_FALSE(c.delta_to_target_s);      // stale
    EXPECT_FALSE(c.target_pace_s);
    EXPECT_EQ(c.braking.state, BrakingReading::State::zone);
    EXPECT_EQ(c.braking.zone, (BrakeZoneVerdict{"Hairpin", 3, 6.5}));

    // The same list on the next tick is no fresh lap; a cue that lost its
    // reference resets the lap's readings.
    runtime->readout.cue.phase = readout::CuePhase::unavailable;
    // The runtime object is shared and edited in place, so this call sees the unchanged two laps
    // again and must report 0.
    fill_driving_inputs(frame_with(std::nullopt, runtime), 0, memory, context);
    EXPECT_EQ(context.driving.coaching->fresh_lap, 0);
    EXPECT_EQ(context.driving.coaching->braking.state, BrakingReading::State::reset);
    runtime->readout.pace.laps.push_back({13, 90'000, readout::PaceLapStatus::eligible, std::nullopt});
    runtime->readout.cue.phase = readout::CuePhase::approach;
    fill_driving_inputs(frame_with(std::nullopt, runtime), 0, memory, context);
    EXPECT_EQ(context.driving.coaching->fresh_lap, 1);
    EXPECT_EQ(context.driving.coaching->braking.state, BrakingReading::State::other);

    // Without a readout there is no coaching reading.
    fill_driving_inputs(frame_with(std::nullopt), 0, memory, context);
    EXPECT_FALSE(context.driving.coaching);
}

}  // namespace
}  // namespace zv::callouts
