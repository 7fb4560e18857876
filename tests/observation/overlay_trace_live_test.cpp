// The overlay trace state filled by the analysis kernel while the live
// runtime follows each stand-in simulator through its own source: Le Mans
// Ultimate publishes each wheel's rotation and ground velocities, so its
// samples carry the slip-angle difference; iRacing publishes none of them, so
// its samples carry no wheel-slip reading at all. Each carries the driver's
// inputs its simulator publishes, and no others.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/overlay_trace.hpp"
#include "live/simulator_sources.hpp"
#include "observation/live_commands.hpp"
#include "observation/live_service.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/shm_prefix.hpp"
#include "support/temp_dir.hpp"

namespace zv::observation {
namespace {

using namespace std::chrono_literals;
using kernel::ReadingStatus;
using kernel::TrailingChannel;
using kernel::TrailingSample;

// The live service as the live host builds it, with the product's sources.
struct TraceRig {
    test::TempDir fallback;
    std::shared_ptr<LiveService> service;

    explicit TraceRig(live::SimulatorKind simulator) {
        LiveServiceParts parts;
        parts.source_factory = live::simulator_source_factory(fallback.path(), std::make_shared<core::SystemClock>(), {});
        parts.settings.idle_period = 1ms;
        service = std::make_shared<LiveService>(std::move(parts));
        auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
        if (analysis) {
            // The tap takes the slip readings for a trailing trace.
            const auto& kernel = (*analysis)->kernel();
            const std::scoped_lock lock(kernel->mutex());
            kernel::write_trace_tap_switches(*kernel->state().frame_analysis.overlay_trace,
                                             kernel::TraceTapSwitches{.trailing_trace = true});
        }
        if (analysis) service->attach_analysis(std::move(*analysis));
        if (simulator != live::SimulatorKind::iracing) apply_live_source(*service, simulator);
    }
    ~TraceRig() { service->shutdown_live(); }

    bool start() { return apply_live_enabled(*service, true).has_value(); }

    // The newest trailing sample, copied under the cell's lock as the fast lane does.
    std::optional<TrailingSample> newest_sample() {
        std::shared_ptr<kernel::OverlayTraceCell> cell;
        {
            const auto& kernel = service->analysis()->kernel();
            const std::scoped_lock lock(kernel->mutex());
            cell = kernel->state().frame_analysis.overlay_trace;
        }
        const std::scoped_lock lock(cell->mutex);
        const TrailingSample* newest = cell->state.trailing.newest();
        return newest ? std::optional(*newest) : std::nullopt;
    }
    bool samples() {
        return test::eventually([&] { return newest_sample().has_value(); }, 20s);
    }
};

TEST(LiveOverlayTrace, LeMansUltimateFramesCarryTheSlipAngleDifference) {
    test::ShmPrefix prefix;
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player) << player.error();
    std::jthread game([&](std::stop_token stop) { player->run(60.0, 50.0, stop); });
    TraceRig rig(live::SimulatorKind::lmu);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.samples());

    const TrailingSample sample = *rig.newest_sample();
    EXPECT_EQ(sample[TrailingChannel::speed].status, ReadingStatus::valid);
    // The wheels roll straight ahead: no slip angle on either axle.
    EXPECT_EQ(sample[TrailingChannel::slip_angle_difference], (kernel::TrailingReading{ReadingStatus::valid, 0.0F}));
    // The stand-in drives at 80 % throttle, never rolling freely enough to
    // learn a radius: lock and spin are not available.
    EXPECT_EQ(sample[TrailingChannel::wheel_lock].status, ReadingStatus::not_provided);
    EXPECT_EQ(sample[TrailingChannel::wheel_spin].status, ReadingStatus::not_provided);
    // Its pedals, clutch and wheel brakes in both readings; no ABS, traction
    // control, force feedback or steering lock.
    EXPECT_EQ(sample[TrailingChannel::throttle_filtered], (kernel::TrailingReading{ReadingStatus::valid, 0.8F}));
    EXPECT_EQ(sample[TrailingChannel::throttle_raw], (kernel::TrailingReading{ReadingStatus::valid, 0.8F}));
    for (const TrailingChannel channel : {TrailingChannel::brake_filtered, TrailingChannel::clutch_raw,
                                          TrailingChannel::clutch_filtered, TrailingChannel::brake_pressure}) {
        EXPECT_EQ(sample[channel], (kernel::TrailingReading{ReadingStatus::valid, 0.0F})) << static_cast<int>(channel);
    }
    for (const TrailingChannel channel : {TrailingChannel::abs_active, TrailingChannel::traction_control_active,
                                          TrailingChannel::force_feedback, TrailingChannel::steering_ratio}) {
        EXPECT_EQ(sample[channel].status, ReadingStatus::not_provided) << static_cast<int>(channel);
    }
}

TEST(LiveOverlayTrace, IracingFramesCarryNoWheelSlipReading) {
    test::ShmPrefix prefix;
    auto recording = test::live_lap_recording(test::DrivePlan{.laps = 2, .lap_seconds = 3.0});
    ASSERT_TRUE(recording) << recording.error();
    auto player = test::IracingPlayer::start(std::move(*recording), test::PlayerOptions{.loop = true});
    ASSERT_TRUE(player) << player.error();
    TraceRig rig(live::SimulatorKind::iracing);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.samples());

    const TrailingSample sample = *rig.newest_sample();
    EXPECT_EQ(sample[TrailingChannel::speed].status, ReadingStatus::valid);
    for (const TrailingChannel channel :
         {TrailingChannel::wheel_lock, TrailingChannel::wheel_spin, TrailingChannel::slip_angle_difference}) {
        EXPECT_EQ(sample[channel].status, ReadingStatus::not_provided) << static_cast<int>(channel);
    }
    // The recording carries no pedal channel at all: none of the driver's
    // inputs is invented for it.
    for (const TrailingChannel channel :
         {TrailingChannel::throttle, TrailingChannel::brake, TrailingChannel::throttle_raw,
          TrailingChannel::throttle_filtered, TrailingChannel::brake_raw, TrailingChannel::brake_filtered,
          TrailingChannel::clutch, TrailingChannel::clutch_raw, TrailingChannel::clutch_filtered,
          TrailingChannel::brake_pressure, TrailingChannel::abs_active, TrailingChannel::traction_control_active,
          TrailingChannel::force_feedback, TrailingChannel::steering_ratio}) {
        EXPECT_EQ(sample[channel].status, ReadingStatus::not_provided) << static_cast<int>(channel);
    }
}

}  // namespace
}  // namespace zv::observation
