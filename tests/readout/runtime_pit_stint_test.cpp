// The captured pit stint: the lap figures since the driver's last pit visit,
// over laps the real kernel kept from a replay, and each reason the figures
// are withheld, on hand-built observations.

#include "readout/frame/runtime_pit_stint.hpp"

#include <gtest/gtest.h>

#include "frame_result_fixtures.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::readout {
namespace {

using Reason = PitStintUnavailable;

// Four laps of 20 ticks at 60 Hz from a session clock of 100 s; the first
// was joined mid-lap, so three are bracketed: 100.32 to 100.67 s and on.
PitStintCapture stint_capture() {
    // The replay runs once, on first use, and callers get copies, so a test can edit its laps
    // without touching those of another.
    static const PitStintCapture capture = [] {
        kernel::KernelState state = kernel::testing::replay_kernel();
        test::FrameReplay replay;
        kernel::testing::replay_frames(state, replay, 81);
        return capture_pit_stint_laps(state);
    }();
    return capture;
}

// As constructed, these inputs yield a stint; a test changes one part and calls `stint()` again to
// see what that part decides. The observations are built from `status`, so the two start out in
// the same scope.
struct StintInputs {
    live::LiveStatusDto status = frame_fixtures::active_status();
    std::optional<kernel::FuelPitObservations> observations;
    live::LiveFrame frame;
    bool frame_fresh = true;
    PitStintCapture capture = stint_capture();

    StintInputs() {
        observations = frame_fixtures::observations_for(status);
        kernel::PitPassageRecord& pit = observations->pit_passages.back();
        // Entry and exit are each known only to lie between two clock times. The exit ends by
        // 100.2, before the first bracketed lap starts at about 100.33, so all three bracketed
        // laps follow it.
        pit.entry_lower_s = 100.0;
        pit.entry_upper_s = 100.05;
        pit.exit_lower_s = 100.15;
        pit.exit_upper_s = 100.2;
        pit.serial = 5;
        // The last lap ends at about 101.33, so at this clock all the laps are already complete.
        frame.session_time = 101.5;
    }
    std::expected<CapturedPitStint, Reason> stint() const {
        return captured_pit_stint(observations, status, frame, frame_fresh, capture);
    }
};

TEST(CapturedPitStint, TheLapsAfterTheExitGiveTheStintsFigures) {
    ASSERT_EQ(stint_capture().laps.size(), 4u);
    const StintInputs in;
    const auto stint = in.stint();
    ASSERT_TRUE(stint) << pit_stint_unavailable_text(stint.error());
    EXPECT_EQ(stint->selection, PitStintSelection::last_closed_pit_window);
    // Four laps are kept but the one joined mid-lap has no observed start, which leaves three.
    EXPECT_EQ(stint->eligible_observations, 3u);
    EXPECT_DOUBLE_EQ(stint->exit_clock_lower_s, 100.15);
    EXPECT_DOUBLE_EQ(stint->exit_clock_upper_s, 100.2);
    EXPECT_DOUBLE_EQ(stint->population_end_clock_s, 101.5);
    EXPECT_FALSE(stint->retention_limited);
    EXPECT_TRUE(stint->whole_stint_count_known);
    ASSERT_TRUE(stint->mean_s.available() && stint->best_s.available());
    // A lap of 20 ticks at 60 Hz lasts 0.333 s; the tolerance of 0.02 s is a little over one tick.
    EXPECT_NEAR(stint->mean_s.value, 20.0 / 60.0, 0.02);
    EXPECT_LE(stint->best_s.value, stint->mean_s.value);
    EXPECT_TRUE(stint->standard_deviation_s.available());

    // A later exit leaves out the laps that began before it.
    StintInputs later;
    // The lap that began at about 100.33 now starts before the exit's upper bound of 100.5,
    // leaving those from about 100.67 and 101.0. Two laps still give figures, but no standard
    // deviation.
    later.observations->pit_passages.back().exit_upper_s = 100.5;
    later.observations->pit_passages.back().exit_lower_s = 100.45;
    const auto shorter = later.stint();
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->eligible_observations, 2u);
    EXPECT_FALSE(shorter->standard_deviation_s.available());
}

TEST(CapturedPitStint, EachCheckNamesWhyTheFiguresAreWithheld) {
    using kernel::CompetitionLimitation;
    // Each edit is applied to fresh inputs and must give exactly the named reason. In the "exit
    // before entry" case the exit's lower bound, 100.01, is after the entry's lower bound but
    // before its upper one, 100.05, so overlapping bounds are enough to refuse a window. A pit
    // lane state that is not published withholds the figures just as being in the lane does.
    const struct Case {
        const char* name;
        std::function<void(StintInputs&)> edit;
        Reason reason;
    } cases[] = {
        {"no observations", [](StintInputs& in) { in.observations.reset(); }, Reason::no_observations},
        {"another method version",
         [](StintInputs& in) { in.observations->algorithm = "divuved-native-fuel-pit-observations-v2"; },
         Reason::invalid_model},
        {"not complete", [](StintInputs& in) { in.observations->complete = false; }, Reason::invalid_model},
        {"another generation", [](StintInputs& in) { in.observations->generation = 5; }, Reason::scope_changed},
        {"the frame is not fresh", [](StintInputs& in) { in.frame_fresh = false; }, Reason::not_fresh},
        {"the observations expired", [](StintInputs& in) { in.observations->telemetry_freshness.expired = true; },
         Reason::not_fresh},
        {"suspended", [](StintInputs& in) { in.observations->suspended = true; }, Reason::interrupted},
        {"a caution",
         [](StintInputs& in) { in.observations->limitations = {CompetitionLimitation::FullCourseCaution}; },
         Reason::interrupted},
        {"a native gap", [](StintInputs& in) { in.observations->limitations = {CompetitionLimitation::NativeGap}; },
         Reason::gap_observed},
        {"a clock conflict",
         [](StintInputs& in) { in.observations->limitations = {CompetitionLimitation::ClockConflict}; },
         Reason::gap_observed},
        {"nine pit windows",
         [](StintInputs& in) { in.observations->pit_passages.resize(9, in.observations->pit_passages.back()); },
         Reason::invalid_model},
        {"nine kept laps", [](StintInputs& in) { in.capture.laps.resize(9, in.capture.laps.back()); },
         Reason::invalid_model},
        {"no pit window", [](StintInputs& in) { in.observations->pit_passages.clear(); }, Reason::no_closed_pit_window},
        {"exit before entry", [](StintInputs& in) { in.observations->pit_passages.back().exit_lower_s = 100.01; },
         Reason::invalid_pit_window},
        {"a bound not finite",
         [](StintInputs& in) { in.observations->pit_passages.back().entry_lower_s = std::nan(""); },
         Reason::invalid_pit_window},
        {"published after the frame", [](StintInputs& in) { in.observations->pit_passages.back().serial = 121; },
         Reason::invalid_pit_window},
        {"another evidence", [](StintInputs& in) { in.observations->pit_passages.back().evidence = "guessed"; },
         Reason::invalid_pit_window},
        {"still in the pit lane", [](StintInputs& in) { in.observations->pit_current = frame_fixtures::measured(1.0); },
         Reason::no_closed_pit_window},
        {"pit lane not published", [](StintInputs& in) { in.observations->pit_current = {}; },
         Reason::no_closed_pit_window},
        {"clock before the exit", [](StintInputs& in) { in.frame.session_time = 100.1; }, Reason::clock_before_exit},
        {"no clock", [](StintInputs& in) { in.frame.session_time.reset(); }, Reason::clock_before_exit},
        {"no lap since the exit",
         [](StintInputs& in) {
             // The window stays well formed and closes before the clock of 101.5, but the last
             // kept lap began at about 101.0, before this exit, so there is nothing to count.
             kernel::PitPassageRecord& pit = in.observations->pit_passages.back();
             pit.exit_lower_s = 101.3;
             pit.exit_upper_s = 101.4;
         },
         Reason::no_lap_selected},
    };
    for (const Case& c : cases) {
        StintInputs in;
        c.edit(in);
        const auto stint = in.stint();
        // This has to stop the test if a stint came back, since reading `error()` from an
        // `expected` that holds a value is undefined behaviour.
        ASSERT_FALSE(stint) << c.name;
        EXPECT_EQ(stint.error(), c.reason) << c.name << ": " << pit_stint_unavailable_text(stint.error());
    }
}

TEST(CapturedPitStint, AStintIsDroppedOnceItsLeaseRunsOut) {
    // The stint is returned by value, so it outlives the temporary inputs it was made from.
    auto stint = StintInputs{}.stint();
    ASSERT_TRUE(stint);
    // The lease starts 10 ms old with a limit of 500. Adding 489 gives 499, which is still alive;
    // one more reaches 500, and the value is replaced by the `not_fresh` error, so reaching the
    // limit already counts as expired.
    stint->freshness = frame_fixtures::fresh_lease(10, 500);
    age_pit_stint(stint, 489);
    ASSERT_TRUE(stint);
    EXPECT_EQ(stint->freshness.age_ms, 499u);
    age_pit_stint(stint, 1);
    ASSERT_FALSE(stint);
    EXPECT_EQ(stint.error(), Reason::not_fresh);
}

}  // namespace
}  // namespace zv::readout
