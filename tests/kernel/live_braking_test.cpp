// The reference's braking zones and the braking cue's verdicts on a 2,000 m
// lap whose reference brakes from 40 % to 45 % of the lap.

#include "kernel/lap/live_braking.hpp"

#include <gtest/gtest.h>

#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::machine_with_reference;
using fixture::make_lap;
using fixture::on_track;

// Builds a reference lap, installs it in a lap machine and drives frames past its braking zone,
// then reads the zones and the cue from the machine. The braking set is ready before the first
// frame; after that advance_live_lap_machine updates the cue one input at a time. Driver keeps the
// machine and the clock between calls to drive, so a second call continues where the first left
// off. Corner naming is tested on the grid and braking set directly.
constexpr double kLength = 2'000.0;
// One metre as a fraction of the lap, 0.0005; an onset 10 m late therefore lies at 0.4 + 0.005 =
// 0.405.
constexpr double kMetre = 1.0 / kLength;

ClosedLapRecord braking_lap() { return make_lap(LapShape{.brake_from = 0.4, .brake_to = 0.45}); }

struct Driver {
    LiveLapMachine machine = machine_with_reference(braking_lap(), kLength);
    double now = 0.0;

    // One frame per metre at 60 Hz over [from, to), braking as `brake` says.
    template <class Brake>
    void drive(double from, double to, Brake brake) {
        const auto frames = static_cast<int>((to - from) / kMetre);
        for (int i = 0; i < frames; ++i) {
            // Computed from the index instead of summed up, so rounding errors do not build up
            // along the drive.
            const double f = from + i * kMetre;
            LapMachineInput input = on_track(now, f, f * 100.0);
            input.brake = brake(f);
            input.speed = 50.0f;
            advance_live_lap_machine(machine, input);
            // Advanced after the frame, so now already holds the next frame's time when drive
            // returns.
            now += 1.0 / 60.0;
        }
    }
};

TEST(LiveBraking, ReferenceZonesAreFoundAndTimed) {
    const Driver driver;
    const LiveLapMachine& machine = driver.machine;
    ASSERT_TRUE(machine.braking_set);
    ASSERT_EQ(machine.braking_set->summaries.size(), 1u);
    const BrakingZoneSummary& zone = machine.braking_set->summaries[0];
    EXPECT_TRUE(zone.timed);
    EXPECT_NEAR(zone.entry, 0.4, 1e-6);
    // The brake is released at the first point past 45 %: 45.5 % of the lap.
    const BrakingZoneDescriptor& descriptor = machine.braking_set->descriptors[0];
    // The same span of the lap is checked in seconds here and in metres below: the lap takes 100 s
    // over 2,000 m, so a span of 0.01 is 1 s or 20 m.
    EXPECT_NEAR(zone.peak_to_release_s, (0.455 - descriptor.peak_fraction) * 100.0, 1e-4);
    EXPECT_NEAR(descriptor.release_distance_m.value, (0.455 - descriptor.peak_fraction) * kLength, 1e-3);
    EXPECT_NEAR(zone.min_speed, 30.0, 1e-6);
    EXPECT_TRUE(descriptor.release_slope.measured());
    // Compares the shared pointers: the cue must use the machine's own set, not an equal one.
    EXPECT_EQ(machine.cue.set, machine.braking_set);
    EXPECT_EQ(machine.summary.braking_zones, 1u);
}

TEST(LiveBraking, OnsetAgainstTheReferenceGivesTheVerdict) {
    struct Case {
        double metres;
        BrakingVerdict verdict;
    };
    // Positive metres mean braking later than the reference. Being 4 m early still counts as on
    // point, 10 m either way is slight, and 20 m early or 25 m late gets the full verdict.
    for (const Case c : {Case{10.0, BrakingVerdict::slightly_late}, Case{-4.0, BrakingVerdict::on_point},
                         Case{-20.0, BrakingVerdict::early}, Case{25.0, BrakingVerdict::late},
                         Case{-10.0, BrakingVerdict::slightly_early}}) {
        Driver driver;
        const double onset = 0.4 + c.metres * kMetre;
        // The drive runs on to 0.55, well past the release at 0.47, so that the braking has ended
        // and its result is showing.
        driver.drive(0.30, 0.55, [&](double f) { return f >= onset && f < 0.47 ? 0.8f : 0.0f; });
        const BrakingCueState& cue = driver.machine.cue;
        ASSERT_EQ(cue.phase, CuePhase::showing) << c.metres;
        EXPECT_EQ(cue.result->verdict, c.verdict) << c.metres;
        // Frames are a metre apart, so the first braked frame can lie up to a metre past the
        // chosen onset.
        EXPECT_NEAR(cue.result->onset_delta_m, c.metres, 1.01) << c.metres;
        EXPECT_EQ(cue.result->hold_ms, 2'500u);
        EXPECT_TRUE(cue.result->peak_delta.measured());
        EXPECT_NEAR(cue.result->peak_delta.value, 0.0, 1e-4);
        EXPECT_EQ(braking_verdict_name(c.verdict).empty(), false);
    }
}

TEST(LiveBraking, AShortReleaseContinuesTheSameBraking) {
    Driver driver;
    const double onset = 0.4 + 10.0 * kMetre;
    // 15 frames (0.25 s) off the brake in the middle.
    driver.drive(0.30, 0.55, [&](double f) {
        const bool gap = f >= 0.44 && f < 0.44 + 15 * kMetre;
        return f >= onset && f < 0.47 && !gap ? 0.8f : 0.0f;
    });
    ASSERT_TRUE(driver.machine.cue.result);
    // Still measured from the first press. Had the gap begun a new braking, the onset would be at
    // 0.4475, which is 95 m late.
    EXPECT_NEAR(driver.machine.cue.result->onset_delta_m, 10.0, 1.01);
    EXPECT_TRUE(driver.machine.cue.result->release_delta.measured());
}

TEST(LiveBraking, LongGapsAddNoBrakingTime) {
    Driver driver;
    driver.drive(0.40, 0.40 + 10 * kMetre, [](double) { return 0.8f; });
    const double before = driver.machine.cue.event.braking_time;
    // Ten frames span nine intervals; the first has no earlier frame to count from.
    EXPECT_NEAR(before, 9.0 / 60.0, 1e-9);
    // The next frame now comes 0.3 + 1/60, about 0.317 s, after the last. The brake is on at both
    // ends, but what happened between them is unknown, so none of it is counted.
    driver.now += 0.3;
    driver.drive(0.41, 0.41 + kMetre, [](double) { return 0.8f; });
    EXPECT_EQ(driver.machine.cue.event.braking_time, before);
}

TEST(LiveBraking, NoMetresNoCue) {
    // No track length is given, so zones are still found but cannot be expressed in metres.
    LiveLapMachine machine = machine_with_reference(braking_lap());
    ASSERT_TRUE(machine.braking_set);
    EXPECT_FALSE(machine.braking_set->metric);
    // Braking at 0.405, inside the zone, so only the missing length keeps the cue idle.
    LapMachineInput input = on_track(1.0, 0.405, 40.5);
    input.brake = 0.8f;
    advance_live_lap_machine(machine, input);
    EXPECT_EQ(machine.cue.phase, CuePhase::idle);
    EXPECT_EQ(machine.cue.published, CueStatus::on_track);
}

TEST(LiveBraking, TheNearerCornerNamesTheZone) {
    const SharedReferenceGrid grid = build_reference_grid(ReferenceLapIdentity{5, 100'000}, true, kLength,
                                                          braking_lap().trace);
    // The braking runs from 0.4 to 0.45 with its middle at 0.425. Turn 2 lies 8 m past that, Turn
    // 1 20 m and Turn 3 40 m. The nearest is neither first nor last in the list, so picking by
    // position would fail.
    const SharedBrakingSet set = build_reference_braking(
        *grid, {{"Far", 0.9}, {"Turn 1", 0.425 + 0.01}, {"Turn 2", 0.425 + 0.004}, {"Turn 3", 0.425 + 0.02}});
    ASSERT_EQ(set->descriptors.size(), 1u);
    EXPECT_EQ(set->descriptors[0].label, "Turn 2");
}

}  // namespace
}  // namespace zv::kernel
