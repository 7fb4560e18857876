#pragma once

// A scoring row of a car on track, placed and measured off the pit road, as
// the timing tests build their snapshots from; a snapshot of such rows, and
// a roster entry the slot keys can be made from.

#include <cstdint>
#include <string>
#include <vector>

#include "readout/frame/runtime_timing.hpp"

namespace zv::readout::testing {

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

inline ScoringSnapshot snapshot_at(double session_time, std::vector<ScoringRow> rows, double track_length) {
    ScoringSnapshot s;
    s.clock_kind = kClockNative;
    s.session_time = session_time;
    s.track_length_missing = false;
    s.track_length_m = track_length;
    s.rows = std::move(rows);
    return s;
}

inline TimingRosterEntry keyed_entry(std::uint32_t car, std::int32_t user_id, std::uint32_t car_id,
                                     std::uint32_t class_id) {
    TimingRosterEntry entry;
    entry.car_idx = car;
    entry.user_id = user_id;
    entry.car_id = car_id;
    entry.car_class_id = class_id;
    entry.car_number = std::to_string(car);
    return entry;
}

}  // namespace zv::readout::testing
