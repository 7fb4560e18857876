#pragma once

// A lap's sector times from its samples and the track's sector boundaries.

#include <cstdint>
#include <span>
#include <vector>

#include "telemetry/lap_sample.hpp"
#include "telemetry/stint_records.hpp"

namespace zv::telemetry {

// Where one sector starts, as a fraction of the lap. Only the start is used;
// sectors are numbered by their position in ascending start order.
struct SectorBoundary {
    std::uint32_t sector_num = 0;
    double start_pct = 0.0;

    bool operator==(const SectorBoundary&) const = default;
};

// Times of the sectors the lap entered, in sector order. When every sector has a
// time and their sum lies within 200 ms of `lap_time_ms`, the last sector visited
// takes up the difference. No samples or no boundaries give an empty list.
std::vector<SectorTime> compute_sector_times(std::span<const LapSample> samples,
                                             std::span<const SectorBoundary> boundaries, std::uint32_t lap_time_ms);

}  // namespace zv::telemetry
