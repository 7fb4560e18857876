#pragma once

// Hand-made zones and laps for the session-intelligence tests, where the
// figures of each zone matter more than the samples behind it.

#include <cstdint>
#include <vector>

#include "telemetry/track_template.hpp"

namespace zv::telemetry::testing {

// The figures of one zone that the template reads, changed one at a time:
// ZoneShape{}.at(0.6F).steered(-0.2F).
struct ZoneShape {
    float start = 0.2F;
    float length = 0.01F;
    float max_brake = 0.9F;
    float duration = 2.0F;
    float yaw = 0.5F;
    float steering = 0.2F;
    float min_speed = 30.0F;

    ZoneShape at(float v) const { return with(&ZoneShape::start, v); }
    ZoneShape brake(float v) const { return with(&ZoneShape::max_brake, v); }
    ZoneShape lasting(float v) const { return with(&ZoneShape::duration, v); }
    ZoneShape yawing(float v) const { return with(&ZoneShape::yaw, v); }
    ZoneShape steered(float v) const { return with(&ZoneShape::steering, v); }
    ZoneShape slowest(float v) const { return with(&ZoneShape::min_speed, v); }

private:
    ZoneShape with(float ZoneShape::*field, float v) const {
        ZoneShape s = *this;
        s.*field = v;
        return s;
    }
};

inline BrakingZone make_zone(const ZoneShape& s, std::uint32_t number = 1) {
    BrakingZone z;
    z.zone_number = number;
    z.start_dist_pct = s.start;
    z.end_dist_pct = s.start + s.length;
    z.max_brake = s.max_brake;
    z.duration = s.duration;
    z.mrp_yaw_rate = s.yaw;
    z.steering_at_mrp = s.steering;
    z.min_speed = s.min_speed;
    z.entry_speed = s.min_speed * 2;
    z.exit_speed = s.min_speed * 1.2F;
    return z;
}

// A valid lap with the given zones, numbered in order, and no samples.
inline LapIntelligenceInput make_lap(std::uint32_t number, const std::vector<ZoneShape>& zones) {
    LapIntelligenceInput lap;
    lap.lap_number = number;
    lap.is_valid = true;
    lap.lap_time_ms = 90000;
    lap.start_time = 90.0 * number;
    lap.end_time = lap.start_time + 90.0;
    for (const auto& shape : zones) {
        lap.analysis.zones.push_back(make_zone(shape, static_cast<std::uint32_t>(lap.analysis.zones.size() + 1)));
    }
    return lap;
}

}  // namespace zv::telemetry::testing
