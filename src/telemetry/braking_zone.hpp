#pragma once

// One braking zone of one lap, its phases and events, and the two JSON forms of
// a lap's zone list: the stored text (`braking_zones` column of `laps`) and the
// upload value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zv::telemetry {

struct BrakingZonePhaseInfo {
    float start_dist_pct = 0.0F;
    float end_dist_pct = 0.0F;
    std::uint32_t duration_ms = 0;

    bool operator==(const BrakingZonePhaseInfo&) const = default;
};

struct BrakingZonePhases {
    BrakingZonePhaseInfo attack;
    BrakingZonePhaseInfo trail;
    BrakingZonePhaseInfo rotation;
    BrakingZonePhaseInfo exit;

    bool operator==(const BrakingZonePhases&) const = default;
};

struct BrakingZoneEvent {
    std::string type;  // "abs_activation", "tc_activation", "off_track", "gear_change"
    float dist_pct = 0.0F;
    std::uint32_t elapsed_ms = 0;
    std::optional<float> value;  // the new gear of a gear change

    bool operator==(const BrakingZoneEvent&) const = default;
};

// Lap positions and lengths are lap fractions (0..1); speeds m/s; `overlap_pct`
// and `coast_pct` fractions, `abs_activation_pct` and `tc_activation_pct`
// percentages (0..100).
struct BrakingZone {
    std::uint32_t zone_number = 0;
    float start_dist_pct = 0.0F;
    float end_dist_pct = 0.0F;
    float max_brake = 0.0F;
    float peak_brake_dist_pct = 0.0F;
    float entry_speed = 0.0F;
    float min_speed = 0.0F;
    float exit_speed = 0.0F;
    float duration = 0.0F;  // seconds
    float initial_brake_dist_pct = 0.0F;
    float trail_brake_dist_pct = 0.0F;
    float avg_initial_brake = 0.0F;
    float avg_trail_brake = 0.0F;
    float mrp_dist_pct = 0.0F;
    float mrp_yaw_rate = 0.0F;
    float mrp_speed = 0.0F;
    float mrp_brake = 0.0F;
    float mrp_throttle = 0.0F;
    float decel_rate_avg = 0.0F;   // m/s²
    float decel_rate_peak = 0.0F;  // m/s²
    float peak_lat_g = 0.0F;
    float peak_long_g = 0.0F;
    float abs_activation_pct = 0.0F;
    std::optional<float> tc_activation_pct;
    float steering_at_mrp = 0.0F;
    float peak_steering = 0.0F;
    std::int8_t gear_at_entry = 0;
    std::int8_t gear_at_exit = 0;
    std::uint8_t gear_changes = 0;
    std::optional<float> brake_application_rate;  // per second
    std::optional<float> overlap_pct;
    std::optional<std::uint32_t> overlap_duration_ms;
    std::optional<float> coast_pct;
    std::optional<std::uint32_t> coast_duration_ms;
    std::optional<std::string> classification;
    std::optional<std::uint16_t> template_corner_index;
    std::optional<BrakingZonePhases> phases;
    std::optional<std::vector<BrakingZoneEvent>> events;

    // Never written: the unrounded sums behind the two duration fields. A zone
    // read back from JSON has both at 0.
    double overlap_seconds = 0.0;
    double coast_seconds = 0.0;

    bool operator==(const BrakingZone&) const = default;
};

// Upload form: an array value, one object per zone, keys in byte order, floats
// widened to 64 bits.
core::Json braking_zones_to_json(const std::vector<BrakingZone>& zones);
// Stored form: compact text, keys in record order, shortest 32-bit float text.
std::string braking_zones_to_text(const std::vector<BrakingZone>& zones);
// Reads the stored text whole; one failure anywhere fails the list.
std::expected<std::vector<BrakingZone>, core::JsonError> deserialize_braking_zones(std::string_view text);

}  // namespace zv::telemetry
