// The live track and fuel conditions as the published live status carries
// them: what is not carried stays null, never invented.

#include "app/preparation_commands.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

// Gives a status with a session and a set of channels, both of which a default status lacks. A
// test then fills in only the readings it is about, and the channels left alone must come out as
// null.
live::LiveStatusDto conditions_status(core::SimulatorKind sim) {
    live::LiveStatusDto status;
    status.session = live::LiveSession{};
    status.session->sim = sim;
    status.channels = live::LiveChannels{};
    return status;
}

// The value is set whatever the state is, so a stale or absent channel still holds a plausible
// number. A test can then show that the state decides and that such a number is not passed on.
live::LiveChannelValue conditions_channel(live::ChannelStatus state, double value) {
    live::LiveChannelValue channel;
    channel.status = state;
    channel.value = value;
    return channel;
}

TEST(LiveConditions, TrackAndWeatherReadingsOfTheLiveStatus) {
    // The cases sit on both sides of the boundary: a wetness of 2 is still dry and 3 is already
    // wet, with 0 and 7 further out on either side.
    const struct {
        double wetness;
        const char* surface;
    } levels[] = {{0, "dry"}, {2, "dry"}, {3, "wet"}, {7, "wet"}};
    for (const auto& c : levels) {
        auto status = conditions_status(core::SimulatorKind::iracing);
        status.channels->track_wetness = conditions_channel(live::ChannelStatus::measured, c.wetness);
        status.channels->track_temp_c = conditions_channel(live::ChannelStatus::measured, 24.25);
        status.channels->air_temp_c = conditions_channel(live::ChannelStatus::measured, -0.04);
        // The whole text is compared, so the order of the keys and the number format count too.
        // 24.25 becomes 24.3, half rounded away from zero, and -0.04 becomes 0.0 without a minus
        // sign.
        EXPECT_EQ(core::write_json(live_conditions_json(status)),
                  std::string(R"({"sim":"iracing","surface":")") + c.surface + R"(","wetness":)" +
                      std::to_string(static_cast<int>(c.wetness)) +
                      R"(,"trackTempC":24.3,"airTempC":0.0,"fuelL":null,"tankCapacityL":null,"tankCapacityEstimated":false})");
    }
    // A reading the status holds as stale or absent is no reading.
    auto status = conditions_status(core::SimulatorKind::iracing);
    // A wetness of 4 would read as wet if it were measured. Being stale, it must leave both the
    // surface and the wetness null.
    status.channels->track_wetness = conditions_channel(live::ChannelStatus::stale, 4);
    status.channels->track_temp_c = conditions_channel(live::ChannelStatus::absent, 30);
    const auto answer = live_conditions_json(status);
    EXPECT_TRUE(answer["surface"].is_null());
    EXPECT_TRUE(answer["wetness"].is_null());
    EXPECT_TRUE(answer["trackTempC"].is_null());
}

TEST(LiveConditions, FuelAndTankFromTheLiveStatus) {
    EXPECT_TRUE(live_conditions_json(live::LiveStatusDto{}).is_null()) << "no live session";

    auto lmu = conditions_status(core::SimulatorKind::lmu);
    lmu.channels->fuel_litres = conditions_channel(live::ChannelStatus::measured, 24.25);
    lmu.channels->fuel_capacity_litres = conditions_channel(live::ChannelStatus::measured, 90.0);
    EXPECT_EQ(core::write_json(live_conditions_json(lmu)),
              R"({"sim":"lmu","surface":null,"wetness":null,"trackTempC":null,"airTempC":null,"fuelL":24.3,)"
              R"("tankCapacityL":90.0,"tankCapacityEstimated":false})");

    auto iracing = conditions_status(core::SimulatorKind::iracing);
    iracing.channels->fuel_litres = conditions_channel(live::ChannelStatus::measured, -0.04);
    // The derived state is the one that sets tankCapacityEstimated. The measured 90.0 of the case
    // before left it false.
    iracing.channels->fuel_capacity_litres = conditions_channel(live::ChannelStatus::derived, 104.0);
    const auto derived = live_conditions_json(iracing);
    EXPECT_EQ(core::write_json(derived["fuelL"]), "0.0") << "negative zero is written as zero";
    EXPECT_EQ(derived["tankCapacityEstimated"], true) << "a capacity derived from the session's limits";

    // Zero and negative are measured but cannot be the size of a tank; the other two hold a usable
    // 90.0 in a state that does not count. In all four the capacity is null, and the estimated
    // flag stays false with it.
    const struct {
        const char* name;
        live::LiveChannelValue tank;
    } no_tank[] = {
        {"zero", conditions_channel(live::ChannelStatus::measured, 0.0)},
        {"negative", conditions_channel(live::ChannelStatus::measured, -5.0)},
        {"stale", conditions_channel(live::ChannelStatus::stale, 90.0)},
        {"absent", conditions_channel(live::ChannelStatus::absent, 90.0)},
    };
    for (const auto& c : no_tank) {
        auto status = conditions_status(core::SimulatorKind::lmu);
        status.channels->fuel_capacity_litres = c.tank;
        const auto answer = live_conditions_json(status);
        EXPECT_TRUE(answer["tankCapacityL"].is_null()) << c.name;
        EXPECT_EQ(answer["tankCapacityEstimated"], false) << c.name;
    }
}

}  // namespace
}  // namespace zv::app
