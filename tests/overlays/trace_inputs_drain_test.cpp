// The driver's inputs the kernel's trace cell takes from replayed frames reach
// the fast lane's batches: a column for each input the simulator publishes,
// none for those it does not.

#include <memory>

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel_replay_fixture.hpp"
#include "live/lmu/decode.hpp"
#include "overlays/bridge/bridge_trace.hpp"
#include "support/frame_replay.hpp"

namespace zv::overlays {
namespace {

using live::ChannelCheck;

TEST(BridgeFastLaneInputs, LeMansUltimateInputsReachTheBatchesAndUnpublishedOnesHaveNoColumn) {
    kernel::KernelState state = *kernel::KernelState::build(64);
    const std::shared_ptr<kernel::OverlayTraceCell> cell = state.frame_analysis.overlay_trace;
    kernel::write_trace_tap_switches(*cell, kernel::TraceTapSwitches{.pedal_trace = true});
    test::FrameReplay replay(test::FrameReplaySettings{.simulator = core::SimulatorKind::lmu});
    kernel::testing::replay_frames(state, replay, 4, [](live::LiveFrame& f) {
        auto detail = std::make_shared<live::lmu::FrameDetail>();
        live::lmu::LmuPlayerMeta& p = detail->player;
        p.throttle = ChannelCheck::valid_f32(0.5F);
        p.throttle_second = ChannelCheck::valid_f32(0.25F);
        p.brake = ChannelCheck::valid_f32(0.0F);
        p.brake_second = ChannelCheck::valid_f32(0.0F);
        p.clutch = {ChannelCheck::valid_f32(1.0F), ChannelCheck::valid_f32(0.75F)};
        for (auto& wheel : p.wheels) wheel.brake = ChannelCheck::valid_f32(0.25F);
        live::lmu::attach_detail(f, detail);
        f.throttle_ratio = p.throttle;
        f.brake_ratio = p.brake;
    });

    TraceTake take;
    const std::optional<TraceDrain> drain = drain_trace_cell(*cell, take);
    ASSERT_TRUE(drain);
    ASSERT_EQ(drain->samples.size(), 4u);
    const std::vector<OverlayTraceFrame> batches = cut_trace_batches(*drain, take);
    ASSERT_EQ(batches.size(), 1u);
    const OverlayTraceFrame& batch = batches[0];
    EXPECT_EQ(batch.thr, (FloatLane(4, 0.25F))) << "the filtered throttle";
    ASSERT_TRUE(batch.thr_flt && batch.clu && batch.clu_flt && batch.bpres);
    EXPECT_EQ(*batch.thr_flt, (FloatLane(4, 0.25F)));
    EXPECT_EQ(*batch.clu, (FloatLane(4, 0.75F)));
    EXPECT_EQ(*batch.clu_flt, (FloatLane(4, 0.75F)));
    EXPECT_EQ(*batch.bpres, (FloatLane(4, 1.0F)));
    // Published, but the pedal trace does not take the raw pedals.
    EXPECT_FALSE(batch.thr_raw);
    EXPECT_FALSE(batch.clu_raw);
    // Not published by this simulator.
    EXPECT_FALSE(batch.ffb);
    EXPECT_FALSE(batch.abs);
    EXPECT_FALSE(batch.tc);
}

}  // namespace
}  // namespace zv::overlays
