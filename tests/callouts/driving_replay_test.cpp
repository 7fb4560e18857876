// The driving call-outs over a replayed iRacing session run through the real
// analysis kernel and the overlay runtime's frame step: five laps of 25 s at
// ten frames a second, with a car beside the player for a while.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callouts/corner_names.hpp"
#include "callouts/driving_frame.hpp"
#include "callouts/driving_triggers.hpp"
#include "scheduler_fixture.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::callouts {
namespace {

TEST(DrivingReplay, CornersSpotterAndPaceOverAReplayedSession) {
    test_support::FieldScript script;
    script.cars = 3;
    script.player = 1;
    test_support::FieldReplay field(core::SimulatorKind::iracing, script);
    readout::OverlayRuntimeCache cache;
    DrivingMemory memory;
    CornerNameState corners;
    CornerMapStore store;
    store.generation = 1;
    // The replay's track, a layout without a name.
    store.tracks[CornerTrackKey{34, ""}] = CornerList{true, 1.0, {{"t1", "Turn One", 0.25}, {"t2", "Turn Two", 0.75}}};

    testing::SchedulerFixture f;
    install_driving_triggers(f.scheduler.triggers);
    f.scheduler.settings.listed_kinds = {kind::spotter};
    f.scheduler.settings.pace_alerts_enabled = true;
    f.context.session_type = 0;
    f.context.track_location = 0;

    struct Raised {
        int frame;
        std::string key;
        double fraction;
    };
    std::vector<Raised> raised;
    int fresh_laps = 0;
    std::optional<std::uint64_t> reference;
    for (int i = 0; i < 1250; ++i) {
        // A car on the right from 10 s to 12 s.
        field.advance([i](live::LiveFrame& frame) {
            frame.car_left_right_missing = false;
            frame.car_left_right = i >= 100 && i < 120 ? 3 : 1;
        });
        const auto frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        ASSERT_TRUE(frame && frame->frame) << i;
        f.advance_ms(100);
        fill_driving_inputs(*frame, field.now_us(), memory, f.context);
        f.context.driving.named_place = step_corner_names(corners, *frame, &store, field.now_us());
        f.context.completed_laps = frame->frame->laps_completed.u32();
        for (const CalloutCandidate& c : evaluate_callout_triggers(f.scheduler.triggers, f.now(), f.context, f.scheduler)) {
            raised.push_back({i, c.key, frame->frame->lap_fraction.f32()});
        }
        ASSERT_TRUE(f.context.driving.coaching) << i;
        if (f.context.driving.coaching->fresh_lap == 1) ++fresh_laps;
        if (f.context.driving.coaching->reference_key) reference = f.context.driving.coaching->reference_key;
    }

    // Each corner once a lap, a second (about 53 m) before the car reaches it;
    // the car on the right and the all clear after it; the reference lap the
    // kernel picks is no change, and steady laps raise no pace alert.
    std::vector<std::string> keys;
    for (const Raised& r : raised) {
        keys.push_back(r.key);
        if (r.key.starts_with("corner_")) {
            const double corner = r.key.ends_with("t1") ? 0.25 : 0.75;
            EXPECT_GT(corner - r.fraction, 0.0) << r.key;
            EXPECT_LT(corner - r.fraction, 0.03) << r.key;
        }
    }
    const std::vector<std::string> expected = {
        "corner_1001_0_1_t1", "spotter_1", "spotter_2", "corner_1001_0_1_t2", "corner_1001_0_2_t1",
        "corner_1001_0_2_t2", "corner_1001_0_3_t1", "corner_1001_0_3_t2", "corner_1001_0_4_t1",
        "corner_1001_0_4_t2", "corner_1001_0_5_t1", "corner_1001_0_5_t2",
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(fresh_laps, 4);  // one for each lap the kernel listed
    EXPECT_TRUE(reference);
}

}  // namespace
}  // namespace zv::callouts
