#pragma once

// Tyre staleness: how many laps each wheel's tyre readings have stood still.
// A simulator that stops updating the tread temperatures, pressures or wear
// (iRacing refreshes them only in the pit box) leaves the tyre widget showing
// old figures; after three laps on the same readings the widget says so.

#include <array>
#include <cstdint>
#include <optional>

#include "live/frame_readings.hpp"

namespace zv::readout {

// One wheel's readings: three tread temperatures, the hot and cold pressures
// and three wear values, in the order left front, right front, left rear,
// right rear.
using TyreReadings = std::array<live::WheelValues, 4>;

// `stale` 1 when the wheel's readings have not changed for `laps` laps (3 or
// more) while the car counts laps; 0 with 0 laps otherwise.
struct TyreStaleness {
    std::uint32_t stale = 0;
    std::uint32_t laps = 0;

    bool operator==(const TyreStaleness&) const = default;
};

// Per wheel the lap its readings last changed on (none while that lap is not
// known), and the readings of the last frame that had them.
struct TyreStalenessTracker {
    std::array<std::optional<std::uint32_t>, 4> changed_on{};
    std::optional<TyreReadings> last;
};

// Two values are the same reading when they share their state and, when
// usable, their number, else their issue.
bool same_tyre_value(const live::ChannelCheck& a, const live::ChannelCheck& b);
bool same_tyre_reading(const live::WheelValues& a, const live::WheelValues& b);

// One frame: `readings` none when the simulator publishes none (the tracker
// then stays as it is), `lap` the lap the car is on when known, `counting`
// whether the car is counting laps.
std::array<TyreStaleness, 4> advance_tyre_staleness(TyreStalenessTracker& tracker,
                                                    const std::optional<TyreReadings>& readings,
                                                    std::optional<std::uint32_t> lap, bool counting);

}  // namespace zv::readout
