// Tyre staleness over laps of unchanged and changing wheel readings.

#include "readout/frame/runtime_tyres.hpp"

#include <gtest/gtest.h>

namespace zv::readout {
namespace {

using live::ChannelCheck;
using live::ChannelIssue;

TyreReadings tyre_readings(float temperature) {
    TyreReadings readings{};
    for (live::WheelValues& wheel : readings) {
        wheel.temperatures.fill(ChannelCheck::valid_f32(temperature));
        wheel.pressures.fill(ChannelCheck::valid_f32(170.0f));
        wheel.wear.fill(ChannelCheck::valid_f32(0.97f));
    }
    return readings;
}

TEST(TyreStaleness, ReadingsThatStandStillForThreeLapsAreStale) {
    TyreStalenessTracker tracker;
    const TyreReadings readings = tyre_readings(80.0f);
    const std::array<TyreStaleness, 4> fresh{};
    EXPECT_EQ(advance_tyre_staleness(tracker, readings, 4, true), fresh);
    EXPECT_EQ(advance_tyre_staleness(tracker, readings, 6, true), fresh);
    const std::array<TyreStaleness, 4> stale = advance_tyre_staleness(tracker, readings, 7, true);
    for (const TyreStaleness& wheel : stale) EXPECT_EQ(wheel, (TyreStaleness{1, 3}));
    // Not counting laps (in the pit box): nothing is said.
    EXPECT_EQ(advance_tyre_staleness(tracker, readings, 7, false), fresh);
    // The lap not known: nothing either.
    EXPECT_EQ(advance_tyre_staleness(tracker, readings, std::nullopt, true), fresh);

    // One wheel's wear moves: only that wheel starts over.
    TyreReadings worn = readings;
    worn[2].wear[1] = ChannelCheck::valid_f32(0.96f);
    const std::array<TyreStaleness, 4> after = advance_tyre_staleness(tracker, worn, 8, true);
    EXPECT_EQ(after[0], (TyreStaleness{1, 4}));
    EXPECT_EQ(after[2], TyreStaleness{});
    // A frame without readings leaves the tracker as it was.
    EXPECT_EQ(advance_tyre_staleness(tracker, std::nullopt, 11, true)[2], (TyreStaleness{1, 3}));
}

TEST(TyreStaleness, ReadingsCompareByStateNumberAndIssue) {
    struct Case {
        const char* name;
        ChannelCheck a;
        ChannelCheck b;
        bool same;
    };
    const Case cases[] = {
        {"same number", ChannelCheck::valid_f32(80.0f), ChannelCheck::valid_f32(80.0f), true},
        {"another number", ChannelCheck::valid_f32(80.0f), ChannelCheck::valid_f32(80.5f), false},
        {"derived and valid", ChannelCheck::valid_f32(80.0f), ChannelCheck::derived_f32(80.0f), false},
        {"absent for one reason, whatever was read", ChannelCheck::invalid_f32(ChannelIssue::sentinel, 1.0f),
         ChannelCheck::invalid_f32(ChannelIssue::sentinel, 2.0f), true},
        {"absent for two reasons", ChannelCheck::invalid(ChannelIssue::sentinel),
         ChannelCheck::invalid(ChannelIssue::not_published), false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_tyre_value(c.a, c.b), c.same) << c.name;

    // A wheel whose reading changed on an unknown lap counts from the first known lap.
    TyreStalenessTracker tracker;
    advance_tyre_staleness(tracker, tyre_readings(80.0f), 1, true);
    advance_tyre_staleness(tracker, tyre_readings(81.0f), std::nullopt, true);
    advance_tyre_staleness(tracker, tyre_readings(81.0f), 5, true);
    EXPECT_EQ(advance_tyre_staleness(tracker, tyre_readings(81.0f), 7, true)[0], TyreStaleness{});
    EXPECT_EQ(advance_tyre_staleness(tracker, tyre_readings(81.0f), 8, true)[0], (TyreStaleness{1, 3}));
}

}  // namespace
}  // namespace zv::readout
