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
#include "support/overlay_field_replay.hpp"
#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

namespace ir = live::iracing;
using test_support::FieldReplay;
using test_support::FieldScript;

// The player's part of one frame, by the frame's number: into the pit lane
// at 5 s too fast with the limiter off, the limiter on from 8 s, in the box
// from 10 s to 17 s with the crew working, out onto the track at 20 s.
struct PlayerScript {
    std::uint32_t frame = 0;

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
        f.iracing_detail = std::move(detail);
    }
};

TEST(FrameInputsReplay, APitStopGivesThePitLaneFamiliesTheirInputs) {
    FieldScript script;
    script.cars = 12;
    script.player = 5;
    script.publish_roster = true;
    // A rival ahead stops in the pit lane too, from 10 s to 20 s.
    script.pitting_car = 2;
    script.pit_from_s = 112.0;
    script.pit_until_s = 118.0;
    FieldReplay field(core::SimulatorKind::iracing, script);
    overlays::OverlayRuntimeCache cache;
    testing::TriggerFixture t;
    install_flag_triggers(t.scheduler.triggers);
    install_pit_lane_triggers(t.scheduler.triggers);
    FrameInputMemory memory;
    memory.callout_now_ms = [&t] { return t.now(); };

    std::vector<std::string> keys;
    std::uint32_t entries_seen = 0;
    std::uint32_t exits_seen = 0;
    std::uint32_t rival_in_lane = 0;
    std::uint32_t gaps_ahead = 0;
    std::uint32_t conditions_seen = 0;
    for (std::uint32_t n = 0; n < 700; ++n) {
        const PlayerScript player{n};
        field.advance([&](live::LiveFrame& f) { player.apply(f); });
        auto step = overlays::overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        ASSERT_TRUE(step.has_value()) << n;
        fill_family_inputs(*step, field.now_us(), memory, t.context);
        // The loop's part of the record: where the car is.
        t.context.track_location = player.in_lane() ? 1 : 0;
        if (t.context.flag_pit.pit.entry) ++entries_seen;
        if (t.context.flag_pit.pit.exit) ++exits_seen;
        if (const auto& view = t.context.class_race.opponent_pits) {
            for (const OpponentPitCarReading& car : view->cars) {
                if (car.car_index == 2 && car.on_pit_road && car.eligible) ++rival_in_lane;
            }
        }
        if (t.context.session.introduction.observation) ++conditions_seen;
        if (const auto& gaps = t.context.class_race.class_gaps; gaps && gaps->ahead) {
            // The field runs 30 m apart at 80 m/s.
            EXPECT_NEAR(gaps->ahead->gap_s, 0.375, 0.05) << n;
            ++gaps_ahead;
        }
        for (std::string& key : t.tick(100)) keys.push_back(std::move(key));
    }
    EXPECT_GT(entries_seen, 100u);
    EXPECT_GT(exits_seen, 50u);
    EXPECT_GT(rival_in_lane, 50u);
    EXPECT_GT(gaps_ahead, 0u);
    EXPECT_GT(conditions_seen, 0u);

    const auto raised = [&](std::string_view kind) {
        return std::ranges::count_if(keys, [&](const std::string& k) { return k.starts_with(std::string(kind) + "-"); });
    };
    std::string all;
    for (const std::string& k : keys) all += k + " ";
    EXPECT_EQ(raised("PIT_ENTRY_RECAP"), 1) << all;
    EXPECT_EQ(raised("PIT_SPEEDING"), 1) << all;
    EXPECT_EQ(raised("PIT_SERVICE_WORKING"), 1) << all;
    EXPECT_EQ(raised("PIT_SERVICE_COMPLETE"), 1) << all;
    EXPECT_EQ(raised("PIT_EXIT_REQUESTED_RECAP"), 1) << all;
    EXPECT_GE(raised("PIT_LIMITER"), 1) << all;
    // A green race with no flag changes raises no flag call-out.
    EXPECT_EQ(raised("FLAG_"), 0) << all;
}

}  // namespace
}  // namespace zv::callouts
