// A replayed race through the real analysis kernel and the overlay frame
// step: the family inputs of each committed frame drive the real flag and
// pit lane families, and what the driver does shows in what they raise.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "callouts/flag_triggers.hpp"
#include "callouts/frame_inputs.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"
#include "live/lmu/decode.hpp"
#include "support/overlay_field_replay.hpp"
#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

namespace ir = live::iracing;
using test_support::FieldReplay;
using test_support::FieldScript;

// The player's part of one frame, by the frame's number: into the pit lane
// at 5 s too fast with the limiter off, the limiter on from 8 s, in the box
// from 10 s to 17 s with the crew working, out onto the track at 20 s; a
// local yellow from 45 s to 50 s.
struct PlayerScript {
    std::uint32_t frame = 0;

    bool yellow() const { return frame >= 450 && frame < 500; }

    bool in_lane() const { return frame >= 50 && frame < 200; }
    bool in_box() const { return frame >= 100 && frame < 170; }
    bool limiter() const { return frame >= 80 && frame < 220; }

    void apply(live::LiveFrame& f) const {
        f.pit_road_tag = live::SignalTag::valid;
        f.on_pit_road = in_lane();
        f.on_track = true;
        f.track_surface_missing = false;
        f.track_surface = in_box() ? live::kSurfaceInPitStall : live::kSurfaceOnTrack;
        f.speed = live::ChannelCheck::valid_f32(in_box() ? 0.0f : in_lane() ? (limiter() ? 20.0f : 30.0f) : 80.0f);
        const std::uint32_t flags = session_flag::green | (yellow() ? session_flag::yellow : 0);
        if (f.simulator() == core::SimulatorKind::lmu) {
            auto detail = f.lmu_detail ? std::make_shared<live::lmu::FrameDetail>(*f.lmu_detail)
                                       : std::make_shared<live::lmu::FrameDetail>();
            detail->session_flags = live::ChannelCheck::derived_u32(flags);
            live::lmu::attach_detail(f, std::move(detail));
            return;
        }
        auto detail = f.iracing_detail ? std::make_shared<ir::FrameDetail>(*f.iracing_detail)
                                       : std::make_shared<ir::FrameDetail>();
        auto info = detail->session_info ? std::make_shared<ir::IracingSessionInfo>(*detail->session_info)
                                         : std::make_shared<ir::IracingSessionInfo>();
        info->description.pit_speed_limit_mps = 80.0 / 3.6;
        detail->session_info = std::move(info);
        detail->core.checks[ir::scalar_index("EngineWarnings")] =
            live::ChannelCheck::valid_u32(limiter() ? kEngineWarningPitLimiter : 0);
        detail->core.checks[ir::scalar_index("PitSvFuel")] = live::ChannelCheck::valid_f32(25.0f);
        detail->session_clock.pit_service_flags = live::ChannelCheck::valid_u32(0x10);
        const std::int32_t status = !in_box() ? 0 : frame < 150 ? 1 : 2;
        detail->session_clock.pit_service_status = live::ChannelCheck::valid_i32(status);
        detail->session_clock.state = live::ChannelCheck::valid_i32(4);
        detail->session_clock.flags = live::ChannelCheck::valid_u32(flags);
        live::iracing::attach_detail(f, std::move(detail));
    }
};

// What 700 frames of the replayed race gave the families.
struct ReplayRun {
    std::vector<std::string> keys;
    std::uint32_t entries_seen = 0;
    std::uint32_t exits_seen = 0;
    std::uint32_t rival_in_lane = 0;
    std::uint32_t gaps_ahead = 0;
    std::uint32_t conditions_seen = 0;

    std::ptrdiff_t raised(std::string_view kind) const {
        return std::ranges::count_if(keys, [&](const std::string& k) { return k.starts_with(std::string(kind) + "-"); });
    }
    std::string all() const {
        std::string out;
        for (const std::string& k : keys) out += k + " ";
        return out;
    }
};

ReplayRun run_replay(core::SimulatorKind sim) {
    FieldScript script;
    script.cars = 12;
    script.player = 5;
    script.publish_roster = true;
    // A rival ahead stops in the pit lane too, from 10 s to 20 s.
    script.pitting_car = 2;
    script.pit_from_s = 112.0;
    script.pit_until_s = 118.0;
    FieldReplay field(sim, script);
    readout::OverlayRuntimeCache cache;
    testing::TriggerFixture t;
    install_flag_triggers(t.scheduler.triggers);
    install_pit_lane_triggers(t.scheduler.triggers);
    FrameInputMemory memory;
    memory.callout_now_ms = [&t] { return t.now(); };

    ReplayRun run;
    for (std::uint32_t n = 0; n < 700; ++n) {
        const PlayerScript player{n};
        field.advance([&](live::LiveFrame& f) { player.apply(f); });
        auto step = readout::overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        EXPECT_TRUE(step.has_value()) << n;
        if (!step) return run;
        fill_family_inputs(*step, field.now_us(), memory, t.context);
        // The loop's part of the record: where the car is.
        t.context.track_location = player.in_lane() ? 1 : 0;
        if (t.context.flag_pit.pit.entry) ++run.entries_seen;
        if (t.context.flag_pit.pit.exit) ++run.exits_seen;
        if (t.context.session.introduction.observation) ++run.conditions_seen;
        if (const auto& view = t.context.class_race.opponent_pits) {
            for (const OpponentPitCarReading& car : view->cars) {
                if (car.car_index == 2 && car.on_pit_road && car.eligible) ++run.rival_in_lane;
            }
        }
        if (const auto& gaps = t.context.class_race.class_gaps; gaps && gaps->ahead) {
            // The field runs 30 m apart at 80 m/s.
            EXPECT_NEAR(gaps->ahead->gap_s, 0.375, 0.05) << n;
            ++run.gaps_ahead;
        }
        for (std::string& key : t.tick(100)) run.keys.push_back(std::move(key));
    }
    return run;
}

// What both simulators' frames show: the visit, the entry recap, the yellow
// and the green once it has cleared.
void expect_visit_and_flags(const ReplayRun& run) {
    EXPECT_GT(run.entries_seen, 100u);
    EXPECT_GT(run.exits_seen, 50u);
    EXPECT_EQ(run.raised("PIT_ENTRY_RECAP"), 1) << run.all();
    EXPECT_EQ(run.raised("FLAG_YELLOW"), 1) << run.all();
    EXPECT_EQ(run.raised("FLAG_GREEN"), 1) << run.all();
}

TEST(FrameInputsReplay, APitStopGivesThePitLaneFamiliesTheirInputs) {
    const ReplayRun run = run_replay(core::SimulatorKind::iracing);
    expect_visit_and_flags(run);
    EXPECT_GT(run.rival_in_lane, 50u);
    EXPECT_GT(run.gaps_ahead, 0u);
    EXPECT_GT(run.conditions_seen, 0u);
    EXPECT_EQ(run.raised("PIT_SPEEDING"), 1) << run.all();
    EXPECT_EQ(run.raised("PIT_SERVICE_WORKING"), 1) << run.all();
    EXPECT_EQ(run.raised("PIT_SERVICE_COMPLETE"), 1) << run.all();
    EXPECT_EQ(run.raised("PIT_EXIT_REQUESTED_RECAP"), 1) << run.all();
    // Off in the lane; the limiter came on later.
    EXPECT_EQ(run.raised("PIT_LIMITER"), 1) << run.all();
    EXPECT_EQ(run.keys.size(), 8u) << run.all();
}

// Le Mans Ultimate's frames show the pit lane and the flags, but no pit
// service, limiter, pit speed limit or start conditions, and never open the
// class-gap gate: nothing asked of the crew shows.
TEST(FrameInputsReplay, LeMansUltimateGivesThePitLaneAndTheFlagsOnly) {
    const ReplayRun run = run_replay(core::SimulatorKind::lmu);
    expect_visit_and_flags(run);
    EXPECT_EQ(run.gaps_ahead, 0u);
    EXPECT_EQ(run.conditions_seen, 0u);
    EXPECT_EQ(run.keys.size(), 3u) << run.all();
}

}  // namespace
}  // namespace zv::callouts
