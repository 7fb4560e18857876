#pragma once

// One kept sample of a lap, in time order, as the file readers fill it and
// the lap algorithms read it. Units are those of the source: seconds, m/s,
// m/s², radians, rpm, litres; pedal inputs run from 0 to 1.

#include <cstdint>
#include <optional>

namespace zv::telemetry {

struct LapSample {
    double session_time = 0.0;
    std::optional<float> latitude;
    std::optional<float> longitude;
    float brake = 0.0F;
    float throttle = 0.0F;
    float clutch = 0.0F;
    float steering_angle = 0.0F;  // signed
    std::int32_t gear = 0;        // negative reverse, 0 neutral
    float speed = 0.0F;
    float lap_dist_pct = 0.0F;
    float lat_accel = 0.0F;
    float long_accel = 0.0F;  // negative when slowing
    float vert_accel = 0.0F;
    float yaw = 0.0F;
    float pitch = 0.0F;
    float roll = 0.0F;
    float yaw_rate = 0.0F;
    float rpm = 0.0F;
    std::int32_t drs_status = 0;
    std::int32_t lap = 0;
    float lap_current_lap_time = 0.0F;
    float lap_last_lap_time = 0.0F;
    float fuel_level = 0.0F;
    float fuel_use_per_hour = 0.0F;  // fuel-level units; 0 where the reader does not fill it
    std::int32_t incident_count = 0;  // cumulative over the session
    bool abs_active = false;
    bool tc_active = false;
    bool lap_valid = false;
    bool on_pit_road = false;
    bool on_track = false;  // on the racing surface

    bool operator==(const LapSample&) const = default;
};

}  // namespace zv::telemetry
