// The overlays' parameters in the kernel: pushed through the kernel handle,
// they change how long a finished lap's delta is held and the pace window;
// a new delta reference starts the delta's comparison over; a stopping
// kernel takes nothing. Laps are built by hand: elapsed = fraction × 100 s.

#include "kernel/overlay_params.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "kernel/live_analysis_worker.hpp"
#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::make_lap;
using fixture::on_track;

AnalysisKernel params_kernel() { return AnalysisKernel(*KernelState::build()); }

void params_drive(LiveLapMachine& machine, double now, double fraction, double behind, bool rebuild = false) {
    LapMachineInput input = on_track(now, fraction, fraction * 100.0 + behind);
    input.rebuild = rebuild;
    advance_live_lap_machine(machine, input);
}

TEST(OverlayKernelParameters, NothingPushedKeepsTheKernelsOwnDefaults) {
    AnalysisKernel kernel = params_kernel();
    const std::scoped_lock lock(kernel.mutex());
    const LiveLapMachine& machine = kernel.state().lap_machine;
    EXPECT_EQ(machine.overlay, OverlayKernelConfig{});
    EXPECT_EQ(machine.overlay.delta_freeze_s, 4.0);
    EXPECT_EQ(machine.overlay.pace_window, 5);
    EXPECT_EQ(machine.cue.settings, (BrakingCueSettings{5.0, 15.0, 40.0, 2.5, 0.3}));
    EXPECT_EQ(machine.reference.kind, ReferenceKind::session_best);
}

TEST(OverlayKernelParameters, APushedFreezeHoldsTheFinishedLapAndAPushedWindowSetsThePace) {
    AnalysisKernel kernel = params_kernel();
    OverlayKernelConfig config;
    config.delta_freeze_s = 6.0;
    config.pace_window = 3;
    config.braking.on_point_m = 10.0;
    ASSERT_TRUE(push_overlay_parameters(kernel, config, TraceTapSwitches{}));

    const std::scoped_lock lock(kernel.mutex());
    LiveLapMachine& machine = kernel.state().lap_machine;
    EXPECT_EQ(machine.cue.settings.on_point_m, 10.0);
    EXPECT_EQ(machine.cue.settings.slight_m, 15.0);

    // A reference lap (of another stint, so that it is no part of this
    // stint's pace), then a lap driven against it and closed at the line.
    LapMachineInput reference;
    reference.closed_laps.push_back(make_lap(LapShape{.lap_time_ms = 100'000, .lap_number = 1, .stint = 7}));
    advance_live_lap_machine(machine, reference);
    params_drive(machine, 0.0, 0.0, 0.0, true);
    params_drive(machine, 50.0, 0.5, 0.5);
    LapMachineInput line = on_track(101.0, 0.001, 0.1);
    line.closed_at_line = make_lap(LapShape{.lap_time_ms = 101'000, .lap_number = 2});
    line.rebuild = true;
    advance_live_lap_machine(machine, line);
    ASSERT_TRUE(machine.frozen);
    EXPECT_EQ(machine.frozen->hold_ms, 6'000u);
    params_drive(machine, 106.9, 0.069, 6.8);
    EXPECT_TRUE(machine.frozen) << "still held past the default four seconds";
    params_drive(machine, 107.0, 0.07, 6.9);
    EXPECT_FALSE(machine.frozen);

    // Pace over counting laps 90.0, 90.2, 90.1, 90.3, 90.0: the seed is the
    // mean of the first three, then each lap weighs 2 / (3 + 1).
    LapMachineInput laps;
    std::uint32_t number = 3;
    for (const std::uint32_t ms : {90'000u, 90'200u, 90'100u, 90'300u, 90'000u}) {
        laps.closed_laps.push_back(make_lap(LapShape{.lap_time_ms = ms, .lap_number = number++}));
    }
    advance_live_lap_machine(machine, laps);
    ASSERT_TRUE(stint_pace_ema(machine));
    EXPECT_NEAR(*stint_pace_ema(machine), 90.1, 1e-9) << "a window of five would give 90.111";
}

TEST(OverlayKernelParameters, ANewDeltaReferenceStartsTheDeltasComparisonOver) {
    AnalysisKernel kernel = params_kernel();
    {
        const std::scoped_lock lock(kernel.mutex());
        LiveLapMachine& machine = kernel.state().lap_machine;
        LapMachineInput reference;
        reference.closed_laps.push_back(make_lap(LapShape{.lap_time_ms = 100'000, .lap_number = 1}));
        advance_live_lap_machine(machine, reference);
        params_drive(machine, 0.0, 0.0, 0.0, true);
        params_drive(machine, 30.0, 0.3, 0.4);
        ASSERT_TRUE(machine.delta.delta);
        ASSERT_TRUE(machine.delta.last_sample);
        ASSERT_TRUE(machine.delta.segments.front().entered);
    }

    // The same parameters again change nothing the delta holds.
    ASSERT_TRUE(push_overlay_parameters(kernel, OverlayKernelConfig{}, TraceTapSwitches{}));
    {
        const std::scoped_lock lock(kernel.mutex());
        EXPECT_TRUE(kernel.state().lap_machine.delta.delta);
    }

    // Stint best finds the same lap: the delta compares with it again from
    // the next frame, having forgotten what it measured so far.
    OverlayKernelConfig stint;
    stint.delta_reference = ReferenceKind::stint_best;
    ASSERT_TRUE(push_overlay_parameters(kernel, stint, TraceTapSwitches{}));
    {
        const std::scoped_lock lock(kernel.mutex());
        LiveLapMachine& machine = kernel.state().lap_machine;
        const DeltaSegmentTable& table = machine.delta;
        EXPECT_FALSE(table.delta);
        EXPECT_FALSE(table.last_sample);
        EXPECT_EQ(table.trend_history.size(), 0u);
        EXPECT_FALSE(table.segments.front().entered);
        EXPECT_TRUE(table.grid) << "the new reference is taken at once";
        EXPECT_EQ(machine.summary.kind, ReferenceKind::stint_best);
        params_drive(machine, 31.0, 0.31, 0.5);
        ASSERT_TRUE(table.delta);
        EXPECT_NEAR(*table.delta, 0.5, 1e-4) << "no smoothing against the old comparison";
    }

    // A historical best that nothing filled: no reference at all.
    OverlayKernelConfig historical;
    historical.delta_reference = ReferenceKind::historical_best;
    ASSERT_TRUE(push_overlay_parameters(kernel, historical, TraceTapSwitches{}));
    const std::scoped_lock lock(kernel.mutex());
    const LiveLapMachine& machine = kernel.state().lap_machine;
    EXPECT_FALSE(machine.delta.grid);
    EXPECT_FALSE(machine.delta.delta);
    EXPECT_EQ(machine.delta.reason, DeltaReason::no_reference);
    EXPECT_FALSE(machine.summary.present);
    EXPECT_EQ(machine.summary.kind, ReferenceKind::historical_best);
}

TEST(OverlayKernelParameters, AStoppingKernelTakesNeitherTheBlockNorTheSwitches) {
    AnalysisKernel kernel = params_kernel();
    kernel.mark_stopped();
    OverlayKernelConfig config;
    config.delta_freeze_s = 2.0;
    TraceTapSwitches switches;
    switches.trailing_trace = true;
    EXPECT_FALSE(push_overlay_parameters(kernel, config, switches));
    const std::scoped_lock lock(kernel.mutex());
    KernelState& state = kernel.state();
    EXPECT_EQ(state.lap_machine.overlay, OverlayKernelConfig{});
    const std::scoped_lock tap(state.frame_analysis.overlay_trace->mutex);
    EXPECT_EQ(state.frame_analysis.overlay_trace->switches, TraceTapSwitches{});
}

}  // namespace
}  // namespace zv::kernel
