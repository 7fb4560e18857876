// The running delta against a reference lap of 100 s (elapsed = fraction ×
// 100 s): smoothing, trend, availability, zone and segment deltas and the
// frozen lap delta. The trace keeps 32-bit fractions, hence the tolerances.

#include "kernel/lap/live_delta.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::machine_with_reference;
using fixture::make_lap;
using fixture::on_track;

// One frame `ahead` seconds behind the reference at `fraction`.
void drive(LiveLapMachine& machine, double now, double fraction, double behind, bool rebuild = false) {
    // The reference needs fraction × 100 s to reach a point, so adding `behind` to that elapsed
    // time makes the raw delta equal to `behind`. At fraction 0.15 with 2.0 behind, the lap shows
    // 17.0 s against the reference's 15.0 s, a delta of +2.0. A negative value puts the car ahead.
    LapMachineInput input = on_track(now, fraction, fraction * 100.0 + behind);
    // The tests of segments, zones and frozen laps raise this on the frame that begins the lap.
    // The plain delta and trend tests leave it off and still get a running delta.
    input.rebuild = rebuild;
    advance_live_lap_machine(machine, input);
}

TEST(LiveDelta, SmoothingWeighsThePreviousDelta) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    drive(machine, 10.0, 0.10, 1.0);
    EXPECT_NEAR(*machine.delta.delta, 1.0, 1e-5);
    EXPECT_EQ(machine.delta.availability, DeltaAvailability::continuous);
    // A running delta leaves the reason at `unavailable`, so a reader has to look at the
    // availability first and take the reason as an explanation for a missing delta.
    EXPECT_EQ(machine.delta.reason, DeltaReason::unavailable);
    drive(machine, 10.5, 0.15, 2.0);
    // The two frames are 0.5 s apart, and exp(-2) at that spacing matches a time constant of 0.25
    // s. The old delta keeps a weight of about 0.135, so the expected value is 2.0 × 0.865 + 1.0 ×
    // 0.135, about 1.865.
    const double w = std::exp(-2.0);
    EXPECT_NEAR(*machine.delta.delta, 2.0 * (1.0 - w) + 1.0 * w, 1e-5);
    // The gap is 1.1 s. Smoothing over it would still leave the result more than 0.01 below 3.0,
    // far outside the tolerance, so this check tells a restart of the smoothing from a very light
    // weight.
    drive(machine, 11.6, 0.20, 3.0);  // more than a second later: taken as it is
    EXPECT_NEAR(*machine.delta.delta, 3.0, 1e-5);
}

TEST(LiveDelta, TrendNeedsHalfASecondOfHistory) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    drive(machine, 0.0, 0.10, 0.0);
    drive(machine, 0.2, 0.11, 1.0);
    drive(machine, 0.4, 0.12, 2.0);
    // The history spans 0.4 s here, too short for a trend although the delta is already climbing
    // steeply. The next frame stretches it to 0.6 s.
    EXPECT_EQ(machine.delta.trend, DeltaTrend::unknown);
    drive(machine, 0.6, 0.13, 3.0);
    EXPECT_EQ(machine.delta.trend, DeltaTrend::losing);
    // The fraction has to keep rising with time, hence t / 100 on top of 0.13. Holding -2.0 for
    // about four seconds lets the smoothed delta settle and the earlier climb drop out of the
    // trend, so a constant lead reads as steady, not as gaining.
    for (double t = 0.8; t < 5.0; t += 0.2) drive(machine, t, 0.13 + t / 100.0, -2.0);
    EXPECT_EQ(machine.delta.trend, DeltaTrend::steady);
}

TEST(LiveDelta, AvailabilityAndReasons) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    struct Case {
        TrackPresence presence;
        bool out_lap;
        bool in_pit;
        bool timing_valid;
        DeltaAvailability availability;
        DeltaReason reason;
    };
    // Position and elapsed time are the same in each row and would give a delta of zero, so a
    // missing delta comes from the flags alone. In the second row both the out lap and the pit
    // flag are set and the pit is the reason reported. In the fourth the presence itself is in the
    // pits, which lowers the availability from `lap_only` to `none`.
    const Case cases[] = {
        {TrackPresence::on_track, true, false, true, DeltaAvailability::lap_only, DeltaReason::out_lap},
        {TrackPresence::on_track, true, true, true, DeltaAvailability::lap_only, DeltaReason::in_pit},
        {TrackPresence::on_track, false, false, false, DeltaAvailability::none, DeltaReason::discontinuity},
        {TrackPresence::in_pits, false, true, true, DeltaAvailability::none, DeltaReason::in_pit},
        {TrackPresence::undetermined, false, false, true, DeltaAvailability::none, DeltaReason::not_published},
    };
    double now = 0.0;
    for (const Case& c : cases) {
        LapMachineInput input = on_track(now += 0.1, 0.2, 20.0);
        input.track_presence = c.presence;
        input.out_lap = c.out_lap;
        input.in_pit = c.in_pit;
        input.lap_timing_valid = c.timing_valid;
        advance_live_lap_machine(machine, input);
        EXPECT_EQ(machine.delta.availability, c.availability);
        EXPECT_EQ(machine.delta.reason, c.reason);
        EXPECT_FALSE(machine.delta.delta);
    }
    LiveLapMachine without;
    // The same frame on a machine that was never offered a lap: timing and position are good, so
    // the lack of a reference is the reason that remains.
    LapMachineInput input = on_track(1.0, 0.2, 20.0);
    advance_live_lap_machine(without, input);
    EXPECT_EQ(without.delta.reason, DeltaReason::no_reference);
    EXPECT_FALSE(without.delta.delta);
}

TEST(LiveDelta, SegmentDeltasOverThirds) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    // The rebuild at fraction 0 lays out the segments and starts the first one at the line with a
    // delta of zero. The later segment values are differences from the delta at entry, so they
    // depend on this frame.
    drive(machine, 0.0, 0.0, 0.0, true);
    ASSERT_EQ(machine.delta.segments.size(), 3u);
    EXPECT_TRUE(machine.delta.default_thirds);
    // Lose 0.5 s by the end of the first third, then 0.25 s more in the second.
    drive(machine, 30.0, 0.30, 0.5);
    // The boundary at 1/3 falls between the frames at 0.30 and 0.36. Both are 0.5 s behind, so
    // reading the delta between them gives 0.5 at the boundary. The frames at 0.60 and 0.70 do the
    // same for the boundary at 2/3.
    drive(machine, 36.0, 0.36, 0.5);
    drive(machine, 60.0, 0.60, 0.75);
    drive(machine, 70.0, 0.70, 0.75);
    const auto& segments = machine.delta.segments;
    ASSERT_TRUE(segments[0].delta.measured());
    EXPECT_NEAR(segments[0].delta.value, 0.5, 1e-5);
    ASSERT_TRUE(segments[1].delta.measured());
    // A segment holds what was lost inside it, not the running total: 0.75 at its end less 0.5 at
    // its start.
    EXPECT_NEAR(segments[1].delta.value, 0.25, 1e-5);
    // The last third has been entered but not finished, so it holds an unmeasured value, not a
    // provisional delta.
    EXPECT_EQ(segments[2].delta, (MachineValue{4, 6, 0.0}));
}

TEST(LiveDelta, FrozenLapAndItsCorrection) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    drive(machine, 0.0, 0.0, 0.0, true);
    drive(machine, 50.0, 0.5, 0.4);
    drive(machine, 70.0, 0.7, 0.6);

    // The first frame of the next lap carries the lap that just closed. Its rebuild lays out
    // segments for the new lap in the same step, so the frozen copy has to keep those of the
    // closed one.
    LapMachineInput line = on_track(101.0, 0.001, 0.1);
    line.closed_at_line = make_lap(LapShape{.lap_time_ms = 101'000, .lap_number = 6});
    line.rebuild = true;
    advance_live_lap_machine(machine, line);
    ASSERT_TRUE(machine.frozen);
    // The final delta comes from the lap times, 101 s against 100 s, not from the last running
    // delta of 0.6.
    EXPECT_NEAR(machine.frozen->final_delta, 1.0, 1e-5);
    // The line frame's time of 101.0 plus the hold of 4,000 ms.
    EXPECT_EQ(machine.frozen->expiry, 105.0);
    EXPECT_EQ(machine.frozen->hold_ms, 4'000u);
    ASSERT_EQ(machine.frozen->segments.size(), 3u);
    EXPECT_EQ(machine.frozen->segments[2].status, 1);
    // The last segment is the final delta less the delta at 2/3 of the lap. That point lies
    // between 0.4 at fraction 0.5 and 0.6 at fraction 0.7, which gives 0.4 + 0.2 × (1/6 ÷ 0.2) =
    // 0.4 + 1/6. What remains is about 0.433.
    EXPECT_NEAR(machine.frozen->segments[2].delta, 1.0 - 0.4 - 1.0 / 6.0, 1e-5);

    // The official time, 2 s later, moves the final delta but not the expiry.
    LapMachineInput later = on_track(103.0, 0.02, 2.0);
    later.closed_laps.push_back(make_lap(LapShape{.lap_time_ms = 101'500, .lap_number = 6}));
    advance_live_lap_machine(machine, later);
    ASSERT_TRUE(machine.frozen);
    EXPECT_NEAR(machine.frozen->final_delta, 1.5, 1e-5);
    EXPECT_EQ(machine.frozen->lap_time_ms, 101'500u);
    EXPECT_EQ(machine.frozen->expiry, 105.0);
    // A frame exactly at the expiry already ends the hold.
    LapMachineInput expired = on_track(105.0, 0.04, 4.0);
    advance_live_lap_machine(machine, expired);
    EXPECT_FALSE(machine.frozen);
}

TEST(LiveDelta, LapsThatSawThePitLaneFreezeNothing) {
    LiveLapMachine machine = machine_with_reference(make_lap({}));
    drive(machine, 0.0, 0.0, 0.0, true);
    LapMachineInput line = on_track(101.0, 0.001, 0.1);
    line.closed_at_line = make_lap(LapShape{.lap_time_ms = 101'000, .lap_number = 6});
    // The flag sits on the closed lap while the frame itself reports the car on track, so the
    // lap's own history has to stop the freeze.
    line.closed_at_line->flags.pit_lane_seen = true;
    advance_live_lap_machine(machine, line);
    EXPECT_FALSE(machine.frozen);
}

TEST(LiveDelta, ZoneDeltasAroundTheReferencesBrakingZones) {
    // 2,000 m, braking from 40 % to 45 % of the lap.
    LiveLapMachine machine = machine_with_reference(make_lap(LapShape{.brake_from = 0.4, .brake_to = 0.45}), 2'000.0);
    ASSERT_TRUE(machine.braking_set);
    ASSERT_EQ(machine.delta.windows.size(), 1u);
    // The window is copied because the frames below advance the machine that owns it. `zone` is a
    // reference into the machine and is read only before those frames.
    const ZoneWindow window = machine.delta.windows[0];
    const BrakingZoneSummary& zone = machine.braking_set->summaries[0];
    EXPECT_NEAR(zone.entry, 0.4, 1e-5);
    // Metres become lap fractions through the track length: 50 m of 2,000 m is 0.025, so the
    // window opens at about 0.375. It closes 100 m, or 0.05, after the zone's exit.
    EXPECT_NEAR(window.entry, zone.entry - 50.0 / 2'000.0, 1e-5);
    EXPECT_NEAR(window.exit, zone.exit + 100.0 / 2'000.0, 1e-5);
    // Two seconds lost inside the window, between frames 1 % of a lap apart.
    const double lose_from = std::ceil(window.entry * 100.0) / 100.0;
    // Both edges are rounded inwards to whole percents, where the frames lie; an entry near 0.375
    // gives 0.38. The frames on either side of a window edge then have the same delta, so the
    // value read at the edge is exactly 0 or 2 and the whole loss falls inside.
    const double lost_at = std::floor(window.exit * 100.0) / 100.0;
    drive(machine, 0.0, 0.0, 0.0, true);
    for (int i = 1; i <= 70; ++i) {
        const double f = i / 100.0;
        const double behind = f <= lose_from ? 0.0 : f >= lost_at ? 2.0 : (f - lose_from) / (lost_at - lose_from) * 2.0;
        // The frame time includes the lost time too, so the clock and the lap's elapsed time
        // advance together. The loop runs on to 0.70 to take the car past the window's exit, after
        // which the zone's result is logged.
        drive(machine, f * 100.0 + behind, f, behind);
    }
    ASSERT_EQ(machine.delta.log.size(), 1u);
    EXPECT_NEAR(machine.delta.log.at(0)->zone_delta, 2.0, 1e-5);

    // Without a track length there are no windows, the running delta stays.
    LiveLapMachine plain = machine_with_reference(make_lap(LapShape{.brake_from = 0.4, .brake_to = 0.45}));
    EXPECT_TRUE(plain.delta.windows.empty());
    drive(plain, 0.0, 0.0, 0.0, true);
    drive(plain, 10.0, 0.1, 0.2);
    EXPECT_NEAR(*plain.delta.delta, 0.2, 1e-5);
}

}  // namespace
}  // namespace zv::kernel
