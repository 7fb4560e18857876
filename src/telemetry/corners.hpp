#pragma once

// The per-lap analysis: braking zones, corners from the steering trace with the
// zone leading into each, the straights between them, the lap-wide summary
// values and the sector times.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_sample.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/sectors.hpp"
#include "telemetry/stint_records.hpp"

namespace zv::telemetry {

// Speeds m/s, steering radians, accelerations in g, shares percentages.
struct LapCorner {
    std::optional<float> tc_activation_pct;           // absent without a traction-control channel
    std::optional<std::uint32_t> braking_zone_index;  // the leading zone's `zone_number`
    float start_dist_pct = 0.0F;
    float end_dist_pct = 0.0F;
    float entry_speed = 0.0F;
    float apex_speed = 0.0F;
    float apex_dist_pct = 0.0F;
    float exit_speed = 0.0F;
    float max_lateral_g = 0.0F;
    float peak_decel_g = 0.0F;
    float peak_steering = 0.0F;
    float avg_steering = 0.0F;
    float abs_activation_pct = 0.0F;
    float duration = 0.0F;  // seconds
    std::uint16_t corner_index = 0;
    std::uint16_t steering_corrections = 0;

    bool operator==(const LapCorner&) const = default;
};

struct LapStraight {
    float start_dist_pct = 0.0F;
    float end_dist_pct = 0.0F;
    float max_speed = 0.0F;
    float avg_speed = 0.0F;
    float duration = 0.0F;  // seconds
    std::uint16_t straight_index = 0;

    bool operator==(const LapStraight&) const = default;
};

struct LapAnalysis {
    LapSummary summary;  // the lap-wide values; pit context and optional fields absent
    std::vector<BrakingZone> zones;
    std::vector<LapCorner> corners;
    std::vector<LapStraight> straights;
    std::uint16_t segment_count = 0;
    std::vector<SectorTime> sector_times;
    bool has_tc_channel = false;

    bool operator==(const LapAnalysis&) const = default;
};

// The 1-based number of the zone leading into a corner that starts at
// `corner_start`: a zone that ends within 0.05 of it or contains it; among those
// the one ending nearest, the earlier on ties.
std::optional<std::uint32_t> leading_braking_zone(const std::vector<BrakingZone>& zones, float corner_start);

// Pure and total: degenerate input gives empty lists and zero values. A sample
// rate that is not finite and positive counts as 60 Hz. Without a
// traction-control channel every zone and corner leaves its TC share absent.
LapAnalysis compute_corner_and_sector_metrics(std::span<const LapSample> samples, double sample_rate,
                                              std::span<const SectorBoundary> sector_boundaries,
                                              std::uint32_t lap_time_ms, bool has_tc_channel);

}  // namespace zv::telemetry
