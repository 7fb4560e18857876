#pragma once

// The whole-lap figures of one stored lap, the lap's pit context, and their
// JSON forms: the stored text (`summary` column of `laps`) and the upload value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zv::telemetry {

// Where a lap lies relative to the pit lane and its stint.
struct PitContext {
    std::uint8_t detector_version = 1;
    std::string state;                  // "on_track", "pit_or_transition", "unknown"
    std::optional<std::string> reason;  // only with "unknown"
    std::optional<std::uint64_t> stint_start_sample;
    std::optional<std::uint64_t> stint_end_sample;

    bool operator==(const PitContext&) const = default;
};

// Speeds km/h; brake inputs 0..1; the three time shares percentages (0..100).
struct LapSummary {
    std::optional<PitContext> pit_context;
    float avg_speed_kmh = 0.0F;
    float max_speed_kmh = 0.0F;
    float min_speed_kmh = 0.0F;
    float avg_brake_pressure = 0.0F;
    float max_brake_pressure = 0.0F;
    std::uint32_t braking_zone_count = 0;
    float throttle_time_pct = 0.0F;
    float coast_time_pct = 0.0F;
    float brake_time_pct = 0.0F;
    std::uint32_t off_tracks = 0;
    std::uint32_t incidents = 0;
    float max_lat_g = 0.0F;
    float max_long_g = 0.0F;
    std::optional<float> avg_trail_brake_score;
    std::optional<std::uint32_t> total_abs_activations;
    std::optional<std::uint32_t> total_tc_activations;
    std::optional<std::uint32_t> total_gear_changes;
    std::optional<float> brake_point_deviation_avg;
    std::optional<float> min_speed_deviation_avg;
    std::optional<std::uint32_t> anomaly_zone_count;
    std::optional<std::vector<std::uint32_t>> anomaly_zone_indices;
    std::optional<float> fuel_at_start;
    std::optional<float> fuel_at_end;
    std::optional<float> avg_brake_application_rate;
    std::optional<std::uint32_t> total_overlap_ms;
    std::optional<std::uint32_t> total_zone_coast_ms;

    bool operator==(const LapSummary&) const = default;
};

// Upload form: keys in byte order, floats widened to 64 bits.
core::Json serialize_lap_summary(const LapSummary& summary);
// Stored form: compact, keys in record order, `pitContext` first when present.
std::string lap_summary_to_text(const LapSummary& summary);
std::expected<LapSummary, core::JsonError> deserialize_lap_summary(std::string_view text);

// Appends `"pitContext":` and the context object, or null when absent, to an
// object being written as text; the caller writes the comma before it.
void serialize_pit_context(std::string& out, const std::optional<PitContext>& context);
// null gives an absent context; an object must hold only the five known keys.
std::expected<std::optional<PitContext>, core::JsonError> deserialize_pit_context(const core::Json& value);

}  // namespace zv::telemetry
