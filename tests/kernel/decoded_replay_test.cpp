// A recording played through the iRacing decoding and the live worker into
// the kernel step: what the simulator publishes reaches the steward, the fuel
// laps and the session facts the lap machine keeps.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/kernel_step.hpp"
#include "kernel/lap/live_lap_machine.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/iracing_player/recording_replay.hpp"

namespace zv::kernel {
namespace {

TEST(DecodedIracingReplay, RecordedLapsReachTheStewardAndTheKernelsLapFacts) {
    test::DrivePlan plan;
    plan.laps = 5;
    auto recording = test::live_lap_recording(plan);
    ASSERT_TRUE(recording.has_value()) << recording.error();
    const std::size_t rows = recording->row_count();
    test::RecordingReplay replay(std::move(*recording), plan.hz);
    KernelState state = *KernelState::build(64);
    std::size_t observed = 0;
    while (auto observation = replay.next()) {
        step_analysis_kernel(state, *observation);
        ++observed;
    }
    ASSERT_EQ(observed, rows);

    // Every lap but the last closed with a verdict carrying the simulator's own
    // time; iRacing publishes no lap-invalid flag, so none is vouched for.
    const StewardState& steward = state.lap_machine.steward;
    ASSERT_EQ(steward.queue.size(), plan.laps - 1);
    for (std::size_t k = 0; k < steward.queue.size(); ++k) {
        const StewardLapEvidence& e = steward.queue[k].evidence;
        const double start = plan.start_time + static_cast<double>(k) * plan.lap_seconds;
        EXPECT_EQ(e.lap, plan.first_lap + static_cast<std::int32_t>(k)) << k;
        EXPECT_NEAR(e.lap_start_s, start, 1e-5) << k;
        EXPECT_NEAR(e.lap_end_s, start + plan.lap_seconds, 1e-5) << k;
        EXPECT_EQ(e.validity, StewardValidity::unknown) << k;
        // The replay joins the first lap at its first row, not at a line it saw.
        EXPECT_EQ(e.reason, k == 0 ? StewardReason::start_not_observed : StewardReason::coverage_unavailable) << k;
        EXPECT_EQ(e.native_time_ms, static_cast<std::uint32_t>(6000 + 2 * k)) << k;
    }

    // The session's sector split points and track length reached the lap machine.
    EXPECT_EQ(state.lap_machine.delta.split_points, (std::vector<double>{0.0, 0.5}));
    EXPECT_TRUE(state.lap_machine.reference.metric);
    EXPECT_EQ(state.lap_machine.reference.track_length, 5120.0);
}

}  // namespace
}  // namespace zv::kernel
