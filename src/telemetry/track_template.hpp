#pragma once

// The track template of a session: the braking zones of all its laps clustered
// by where they start, each cluster that enough valid laps share kept as a
// classified template corner.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telemetry/corners.hpp"
#include "telemetry/lap_sample.hpp"

namespace zv::telemetry {

// One lap as session intelligence sees it. The zones of `analysis` are
// enriched in place.
struct LapIntelligenceInput {
    LapAnalysis analysis;
    bool has_corners = true;             // false when the lap was not analysed for corners
    std::span<const LapSample> samples;  // a view: the caller keeps the samples alive
    double start_time = 0.0;             // session time of the first and last sample; 0 without samples
    double end_time = 0.0;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;  // 0 when the lap has no time
    bool is_valid = false;
    bool is_out_lap = false;
    bool is_in_lap = false;
    std::uint8_t sim_clean = 2;  // 0 not clean, 1 clean, 2 not known

    // A lap that counts for the template and the stint figures.
    bool counts_as_valid() const { return is_valid && !is_out_lap && !is_in_lap; }
};

struct TemplateCorner {
    std::string classification;  // "pit_entry", "pit_exit", "corner", "defensive", "incident", "unknown"
    std::string direction;       // "left", "right", "straight"
    std::optional<std::uint16_t> reference_corner_index;
    float consistency = 0.0F;  // share of valid laps braking here, × 100
    float brake_point_mean = 0.0F;
    float brake_point_std_dev = 0.0F;
    float mean_start_dist_pct = 0.0F;
    float mean_end_dist_pct = 0.0F;
    float min_speed_mean = 0.0F;  // m/s
    float min_speed_std_dev = 0.0F;
    float entry_speed_mean = 0.0F;
    float exit_speed_mean = 0.0F;
    float max_brake_mean = 0.0F;
    float yaw_rate_mean = 0.0F;  // rad/s
    std::uint16_t index = 0;
    bool has_rotation = false;

    bool operator==(const TemplateCorner&) const = default;
};

struct TrackTemplate {
    std::vector<TemplateCorner> corners;  // ascending by mean start
    float epsilon = 0.0F;                 // clustering tolerance, a fraction of a lap
    std::uint16_t lap_count = 0;
    std::uint16_t valid_lap_count = 0;

    bool operator==(const TrackTemplate&) const = default;
};

// 100 m as a fraction of the lap, held to 0.01..0.03; 0.02 without a length.
float template_epsilon(std::optional<double> track_length_km);

// Builds the template from every lap's zones. Zones of a cluster that lies on
// both sides of the start/finish line are averaged on the circle, so the
// corner keeps its place next to the line.
TrackTemplate build_track_template(std::span<const LapIntelligenceInput> laps, float epsilon);

}  // namespace zv::telemetry
