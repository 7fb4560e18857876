#pragma once

// The session_corners rows of one lap: one per measured corner, then one per
// straight, each with a fresh id and its extra measurements as JSON.

#include "telemetry/corners.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::storage {

struct LapCornerRow {
    std::string id;
    std::string corner_type;  // "corner" or "straight"
    std::int32_t corner_index = 0;
    float start_dist = 0.0F;
    float end_dist = 0.0F;
    std::optional<float> entry_speed;  // a straight's maximum speed
    std::optional<float> apex_speed;
    std::optional<float> exit_speed;
    std::optional<float> max_lateral_g;
    std::optional<std::int32_t> steering_corrections;
    std::optional<std::int64_t> braking_zone_index;
    std::string metadata_json;

    bool operator==(const LapCornerRow&) const = default;
};

// All corner rows in input order, then all straight rows in input order.
std::vector<LapCornerRow> build_lap_corner_rows(std::span<const telemetry::LapCorner> corners,
                                                std::span<const telemetry::LapStraight> straights);

}  // namespace zv::storage
