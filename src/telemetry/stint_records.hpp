#pragma once

// Stint summaries with their per-corner averages, tyre snapshots and sector
// times, with the JSON forms they are stored and uploaded in. Every field is
// written in every object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zv::telemetry {

struct StintCornerAverages {
    std::uint16_t corner_index = 0;
    float avg_entry_speed = 0.0F;  // m/s
    float avg_apex_speed = 0.0F;
    float avg_exit_speed = 0.0F;
    float avg_max_lat_g = 0.0F;
    float avg_steering_corrections = 0.0F;
    float brake_point_std_dev = 0.0F;  // lap fraction
    float avg_peak_brake = 0.0F;
    float avg_trail_brake_score = 0.0F;
    float avg_abs_pct = 0.0F;
    std::optional<float> avg_tc_pct;

    bool operator==(const StintCornerAverages&) const = default;
};

struct StintSummary {
    std::uint16_t stint_number = 0;  // from 1
    std::uint32_t best_lap_ms = 0;
    std::uint32_t avg_lap_ms = 0;
    float lap_time_std_dev_ms = 0.0F;
    float consistency_score = 0.0F;  // 0..100
    float improvement_trend = 0.0F;  // seconds per lap, negative when getting faster
    std::vector<StintCornerAverages> corner_metrics;
    std::uint16_t valid_laps_used = 0;

    bool operator==(const StintSummary&) const = default;
};

// One wheel, in the units of the channels it comes from.
struct TireCornerData {
    float temp_l = 0.0F;
    float temp_m = 0.0F;
    float temp_r = 0.0F;
    float temp_carcass = 0.0F;
    float pressure = 0.0F;
    float wear_avg = 0.0F;

    bool operator==(const TireCornerData&) const = default;
};

struct TireSnapshot {
    float lap_dist_pct = 0.0F;
    TireCornerData lf;
    TireCornerData rf;
    TireCornerData lr;
    TireCornerData rr;

    bool operator==(const TireSnapshot&) const = default;
};

struct SectorTime {
    std::uint32_t sector_num = 0;  // from 0, in the track's sector order
    std::uint32_t time_ms = 0;

    bool operator==(const SectorTime&) const = default;
};

// Only the sectors that received a time, in sector order.
struct LapSectorTimes {
    std::vector<SectorTime> sectors;

    bool operator==(const LapSectorTimes&) const = default;
};

// The `metrics_json` text of a stint's engineer report.
std::string serialize_stint_summary(const StintSummary& summary);
// One wheel's object, appended to `out`.
void serialize_tire_corner_data(std::string& out, const TireCornerData& wheel);
// The `tire_data` column of `laps`.
std::string tire_snapshots_to_text(const std::vector<TireSnapshot>& snapshots);
// The upload value: one object per snapshot, keys in ascending byte order at
// every level, floats widened to 64 bits.
core::Json tire_snapshots_to_json(const std::vector<TireSnapshot>& snapshots);
// The `sector_times` column of `laps`.
std::string sector_times_to_text(const LapSectorTimes& times);
// The upload value: {"sectors":[{"sectorNum":..,"timeMs":..}]}.
core::Json sector_times_to_json(const LapSectorTimes& times);

}  // namespace zv::telemetry
