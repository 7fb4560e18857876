#pragma once

// Impacts of the player's car while iRacing is read live: a sudden jump of the
// horizontal acceleration between two consecutive frames. The count lives as
// long as one connection to the shared memory (the source resets the state on
// every open) and only grows within it.

#include <cstdint>
#include <optional>

#include "live/frame.hpp"

namespace zv::live::iracing {

inline constexpr double kStandardGravity = 9.80665;  // m/s² per g

enum class ImpactSample : std::uint8_t {
    accelerations = 0,
    beyond_channel = 1,  // a reading beyond the channel's range: an infinitely large step
    none = 2,
};

struct ImpactState {
    ImpactSample previous = ImpactSample::none;
    double long_g = 0.0;  // with `accelerations`
    double lat_g = 0.0;
    double time_s = 0.0;         // session time of the previous frame
    double quiet_until_s = 0.0;  // no further impact before this session time
    std::uint32_t count = 0;     // saturating

    bool operator==(const ImpactState&) const = default;
};

// The impact count (valid, u32), or unavailable with the issue that kept it
// from being measured (invalid).
using ImpactReading = ChannelCheck;

// One frame's step: its session time (`time_check` says whether `time_s` was
// read validly), the longitudinal and lateral accelerations in m/s² as
// checked over [-200, 200], and the player's track surface code (0 not in
// world to 4 on track; none when unreadable, which does not suspend
// detection). Logs each counted impact. Missing inputs, the pit stall and
// frames outside the world restart the pairing of samples, so no step is
// measured across a gap in valid data.
ImpactReading step_impact(ImpactState& state, ChannelCheck time_check, double time_s, ChannelCheck long_accel,
                          ChannelCheck lat_accel, std::optional<std::uint8_t> surface);

}  // namespace zv::live::iracing
