// The fuel lap observation over replayed laps with a falling fuel level:
// closed laps bracketed at their lines and bound to their retained windows,
// and every doubt (refuel, counter jump, pit lane, bad readings) throwing the
// history away.

#include "kernel/fuel/fuel_lap.hpp"

#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using testing::replay_kernel;
using testing::replay_retained;

double fuel_at(std::int64_t tick) { return 50.0 - 0.01 * static_cast<double>(tick); }

// A frame under the competition gate: the reviewed adapter's timing record of
// this very frame, on track, with the fuel level falling by tick.
void racing(live::LiveFrame& frame) {
    test::under_competition_gate(frame);
    frame.fuel_amount = live::ChannelCheck::valid_f32(static_cast<float>(fuel_at(frame.tick)));
}

struct FuelRun {
    KernelState state = replay_kernel();
    test::FrameReplay replay;

    void frames(int count, const test::FrameReplay::Edit& extra = {}) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(state, replay.next([&](live::LiveFrame& f) {
                racing(f);
                if (extra) extra(f);
            }));
        }
    }
    std::vector<ClosedFuelLap> closed() const {
        std::vector<ClosedFuelLap> out;
        state.fuel_laps.closed.for_each([&](const ClosedFuelLap& lap) { out.push_back(lap); });
        return out;
    }
};

TEST(FuelLapObservation, LapsCloseAtTheirLinesAndBindToTheirWindows) {
    FuelRun run;
    run.frames(101);  // lines at ticks 20, 40, 60, 80 and 100
    const auto laps = run.closed();
    ASSERT_EQ(laps.size(), 4u);
    const auto windows = replay_retained(run.state);
    const ClosedFuelLap& lap = laps[0];
    EXPECT_EQ(lap.lap, 2u);
    EXPECT_EQ(lap.start.samples, 21u);  // ticks 20 to 39 and the closing frame
    EXPECT_EQ(lap.start.line.before.stamp.tick, 19);
    EXPECT_EQ(lap.start.line.after.stamp.tick, 20);
    EXPECT_EQ(lap.end.before.stamp.tick, 39);
    EXPECT_NEAR(lap.start.line.after.fuel_litres - lap.end.after.fuel_litres, 0.2, 1e-4);
    EXPECT_FALSE(lap.start.missing_track_signal);
    ASSERT_TRUE(lap.window_digest);
    EXPECT_EQ(*lap.window_digest, windows[1]->provenance_digest);
    EXPECT_EQ(*laps[3].window_digest, windows[4]->provenance_digest);
    ASSERT_TRUE(run.state.fuel_laps.lap_start);
    EXPECT_EQ(run.state.fuel_laps.lap_start->expected_lap, 6u);
}

TEST(FuelLapObservation, TheNinthClosedLapDropsTheOldest) {
    FuelRun run;
    run.frames(201);
    const auto laps = run.closed();
    ASSERT_EQ(laps.size(), kClosedFuelLapCapacity);
    EXPECT_EQ(laps.front().lap, 3u);
    EXPECT_EQ(laps.back().lap, 10u);
}

TEST(FuelLapObservation, DoubtsThrowTheHistoryAway) {
    struct Case {
        const char* name;
        test::FrameReplay::Edit edit;  // applied to the frame of tick 50
        std::size_t closed_after;       // closed laps after tick 100
    };
    const Case cases[] = {
        {"refuel", [](live::LiveFrame& f) { f.fuel_amount = live::ChannelCheck::valid_f32(60.0f); }, 2},
        {"pit lane", [](live::LiveFrame& f) { f.on_pit_road = true; }, 2},
        {"nan fuel",
         [](live::LiveFrame& f) { f.fuel_amount = live::ChannelCheck::valid_f32(std::numeric_limits<float>::quiet_NaN()); },
         2},
        {"fuel beyond 2000 litres", [](live::LiveFrame& f) { f.fuel_amount = live::ChannelCheck::valid_f32(2500.0f); }, 2},
        {"derived fuel",
         [](live::LiveFrame& f) { f.fuel_amount = live::ChannelCheck::derived_f32(static_cast<float>(fuel_at(f.tick))); },
         2},
        {"clock back", [](live::LiveFrame& f) { f.frame_clock -= 1.0; }, 2},
        {"track signal missing", [](live::LiveFrame& f) { f.on_track_tag = live::SignalTag::unknown; }, 4},
    };
    for (const Case& c : cases) {
        FuelRun run;
        run.frames(50);
        ASSERT_EQ(run.closed().size(), 1u) << c.name;
        run.frames(1, c.edit);
        run.frames(50);
        EXPECT_EQ(run.closed().size(), c.closed_after) << c.name;
    }
}

TEST(FuelLapObservation, TheFieldSizeDoesNotMatter) {
    // Only the player's own timing record is read: an empty field or one far
    // larger than a grid changes nothing.
    for (const std::size_t cars : {std::size_t{0}, std::size_t{300}}) {
        FuelRun run;
        run.frames(61, [&](live::LiveFrame& f) {
            auto block = std::make_shared<live::PerCarBlock>(*f.per_car);
            block->cars.resize(cars);
            f.per_car = block;
        });
        EXPECT_EQ(run.closed().size(), 2u) << cars;
    }
}

TEST(FuelLapObservation, ACounterJumpAtTheLineDiscardsTheLapStart) {
    FuelRun run;
    run.frames(59);
    ASSERT_EQ(run.closed().size(), 1u);
    run.replay.skip_laps(1);
    run.frames(1);  // the counter grows by two at this line
    EXPECT_TRUE(run.closed().empty());
    EXPECT_FALSE(run.state.fuel_laps.lap_start);
}

TEST(FuelLapObservation, OutsideTheGateClosedLapsStayAndNothingNewStarts) {
    FuelRun run;
    run.frames(50);
    ASSERT_EQ(run.closed().size(), 1u);
    run.frames(40, [](live::LiveFrame& f) { f.per_car.reset(); });
    EXPECT_EQ(run.closed().size(), 1u);
    EXPECT_FALSE(run.state.fuel_laps.current);
    EXPECT_FALSE(run.state.fuel_laps.lap_start);
    // A source loss clears it.
    step_analysis_kernel(run.state, run.replay.lose_source());
    EXPECT_TRUE(run.closed().empty());
}

}  // namespace
}  // namespace zv::kernel
