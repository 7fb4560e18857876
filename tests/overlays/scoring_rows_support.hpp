#pragma once

// A scoring row of a car on track, placed and measured off the pit road, as
// the timing tests build their snapshots from.

#include <cstdint>

#include "overlays/runtime_timing.hpp"

namespace zv::overlays::testing {

inline ScoringRow row_on_track(std::uint32_t car, std::uint32_t laps, double distance) {
    ScoringRow row;
    row.car_index = car;
    row.laps_tag = kLapsKnown;
    row.completed_laps = laps;
    row.distance_kind = kDistanceNative;
    row.lap_distance_m = distance;
    row.not_in_world = false;
    row.position_valid = true;
    row.surface = live::kSurfaceOnTrack;
    row.pit_road = PitRoadStatus::measured;
    return row;
}

}  // namespace zv::overlays::testing
