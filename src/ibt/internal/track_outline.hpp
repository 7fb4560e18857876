#pragma once

// The outline of a track layout drawn from one lap: from the lap's GPS fixes
// when nearly every sample has one, else by dead reckoning from speed and yaw.
// Points are normalised so that the larger side of the shape spans 0 to 1,
// and thinned to roughly 800 to 1,600 points.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telemetry/lap_sample.hpp"

namespace zv::ibt {

// Fewer samples than this draw no outline.
inline constexpr std::size_t kMinOutlineSamples = 100;

struct TrackOutlinePoint {
    double x = 0.0;
    double y = 0.0;
    float dist_pct = 0.0F;

    bool operator==(const TrackOutlinePoint&) const = default;
};

struct TrackOutlineBounds {
    double min_x = 0.0;
    double max_x = 0.0;
    double min_y = 0.0;
    double max_y = 0.0;

    bool operator==(const TrackOutlineBounds&) const = default;
};

struct TrackOutline {
    std::vector<TrackOutlinePoint> points;
    TrackOutlineBounds bounds;
};

// GPS outline (x longitude, y latitude) when at least 80 % of at least 100
// samples carry a fix, at least 100 fixes do and the fixes span 0.00001
// degrees both ways; otherwise the dead-reckoned outline, which may be none.
std::optional<TrackOutline> build_track_outline(std::span<const telemetry::LapSample> samples);

// Dead reckoning at the simulator's 60 Hz: none when the drawn shape is
// narrower than a metre either way.
std::optional<TrackOutline> build_fallback_track_outline(std::span<const telemetry::LapSample> samples);

// The stored JSON texts; an error when a value is not a finite number.
std::expected<std::string, std::string> track_outline_points_json(std::span<const TrackOutlinePoint> points);
std::expected<std::string, std::string> track_outline_bounds_json(const TrackOutlineBounds& bounds);

}  // namespace zv::ibt
