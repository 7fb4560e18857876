// The core of the call-out tick's record, read from the committed frame.

#include "callouts/frame_observation.hpp"

#include <gtest/gtest.h>

#include "loop_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::LoopFixture;

TriggerContext observe(LoopFixture& f, FrameObservationMemory& memory) {
    f.committed.status = std::make_shared<const live::LiveStatusDto>(f.status);
    return observe_callout_frame(f.committed, f.scheduler().now_ms(), memory);
}

TEST(FrameObservation, TheSessionWhereTheCarIsAndThePedals) {
    LoopFixture f;
    live::LiveFrame frame = live::new_iracing_frame();
    frame.on_track_tag = live::SignalTag::valid;
    frame.on_track = true;
    frame.lap_number = live::ChannelCheck::valid_i32(6);
    frame.laps_completed = live::ChannelCheck::valid_u32(5);
    f.committed.frame = std::make_shared<const live::LiveFrame>(frame);
    FrameObservationMemory memory;
    TriggerContext c = observe(f, memory);
    EXPECT_EQ(c.identity, (CalloutSessionIdentity{4, 7, 0}));
    EXPECT_EQ(c.session_type, 0u);
    EXPECT_EQ(c.track_location, 0u);
    EXPECT_EQ(c.throttle, 1.0);
    EXPECT_EQ(c.brake, 0.0);
    EXPECT_EQ(c.lap_fraction, 0.3);
    EXPECT_TRUE(c.lap_timing_valid);
    EXPECT_EQ(c.current_lap, 6u);
    EXPECT_EQ(c.completed_laps, 5u);

    // In the pit lane; a stale channel is no reading; a race scene is a race.
    frame.on_pit_road = true;
    frame.pit_road_tag = live::SignalTag::valid;
    f.committed.frame = std::make_shared<const live::LiveFrame>(frame);
    f.committed.result.channels->throttle_ratio.status = live::ChannelStatus::stale;
    f.committed.result.scene->session_kind = readout::SceneSessionKind::Race;
    c = observe(f, memory);
    EXPECT_EQ(c.track_location, 1u);
    EXPECT_FALSE(c.throttle);
    EXPECT_EQ(c.session_type, 2u);
    // Without a scene, the live session's kind.
    f.committed.result.scene.reset();
    f.committed.result.session_type = live::SessionKindTag::qualifying;
    EXPECT_EQ(observe(f, memory).session_type, 1u);
}

TEST(FrameObservation, EachLapClosedInTheSessionIsOneRecordWithTheBestMarked) {
    LoopFixture f;
    FrameObservationMemory memory;
    f.close_lap(3, 95.0);
    TriggerContext c = observe(f, memory);
    EXPECT_FALSE(c.laps.completed_lap);  // closed before the session was watched
    ASSERT_TRUE(c.laps.lap_list);
    EXPECT_TRUE(c.laps.lap_list->covers(4, 7));

    f.close_lap(4, 94.0);
    c = observe(f, memory);
    ASSERT_TRUE(c.laps.completed_lap);
    const auto first = c.laps.completed_lap->record;
    EXPECT_EQ(first->lap_number, 4u);
    EXPECT_EQ(first->lap_time_ms, 94'000u);
    EXPECT_TRUE(first->personal_best);  // better than the one closed before
    EXPECT_TRUE(first->valid);
    f.advance_ms(300);
    c = observe(f, memory);
    EXPECT_EQ(c.laps.completed_lap->record, first);
    EXPECT_EQ(c.laps.completed_lap->since_completed_ms, 300u);
    EXPECT_EQ(c.laps.lap_number, 4u);

    // A slower lap is no best; an invalid one is no lap time.
    f.close_lap(5, 96.0);
    EXPECT_FALSE(observe(f, memory).laps.completed_lap->record->personal_best);
    f.close_lap(6, 80.0);
    f.status.last_lap->sim_validity = live::Validity::invalid;
    EXPECT_FALSE(observe(f, memory).laps.completed_lap->record->valid);
    f.close_lap(7, 93.0);
    EXPECT_TRUE(observe(f, memory).laps.completed_lap->record->personal_best);

    // Another session: the old marker is set and the lap closed then is not news.
    const auto marker = c.laps.session_marker;
    f.status.context_revision = 8;
    c = observe(f, memory);
    EXPECT_TRUE(marker->set.load());
    EXPECT_FALSE(c.laps.completed_lap);
    EXPECT_TRUE(c.laps.lap_list->covers(4, 8));
}

}  // namespace
}  // namespace zv::callouts
