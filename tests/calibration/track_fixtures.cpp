/*
 * Samples one closed curve into GPS fixes, then derives the map from those same fixes instead of
 * from the curve. Float rounding in a fix therefore carries over into its map point, and lap[i]
 * and map_points[i] stay a matching pair that tests can compare by index.
 */
#include "track_fixtures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zv::calibration::testing {

SyntheticTrack make_track(std::size_t samples, double map_rotation_degrees) {
    SyntheticTrack track;
    std::vector<double> lats;
    std::vector<double> lons;
    for (std::size_t i = 0; i < samples; ++i) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(samples);
        // No mirror symmetry: a mirrored map cannot be turned onto it.
        const double x = std::cos(a) + 0.35 * std::cos(2 * a) + 0.1 * std::sin(3 * a);
        const double y = 0.6 * std::sin(a) + 0.2 * std::sin(2 * a) + 0.15 * std::cos(3 * a);
        telemetry::LapSample s;
        s.latitude = static_cast<float>(45.0 + 0.004 * y);
        s.longitude = static_cast<float>(7.0 + 0.006 * x);
        s.lap_dist_pct = static_cast<float>(i) / static_cast<float>(samples);
        s.session_time = static_cast<double>(i) / 60.0;
        lats.push_back(*s.latitude);
        lons.push_back(*s.longitude);
        track.lap.push_back(s);
    }
    const auto [min_lat, max_lat] = std::minmax_element(lats.begin(), lats.end());
    const auto [min_lon, max_lon] = std::minmax_element(lons.begin(), lons.end());
    const double turn = map_rotation_degrees * std::numbers::pi / 180.0;
    std::string d;
    for (std::size_t i = 0; i < samples; ++i) {
        // Each axis is scaled by its own range, so u and v run from -0.5 to 0.5 and the turn is
        // about the centre of the box. Both ranges must be non-zero, which a single sample cannot
        // give.
        const double u = (lons[i] - *min_lon) / (*max_lon - *min_lon) - 0.5;
        const double v = (lats[i] - *min_lat) / (*max_lat - *min_lat) - 0.5;
        const double x = u * std::cos(turn) - v * std::sin(turn) + 0.5;
        const double y = u * std::sin(turn) + v * std::cos(turn) + 0.5;
        // Unturned, x runs from 100 to 1300 and y from 900 (south) up to 200 (north), inside the
        // 1920 by 1080 view box.
        const Point p{100.0 + 1200.0 * x, 900.0 - 700.0 * y};
        track.map_points.push_back(p);
        d += fmt::format("{}{:.3f} {:.3f} ", i == 0 ? "M" : "L", p.x, p.y);
    }
    d += "Z";
    track.svg = svg_document(d);
    return track;
}

std::string svg_document(const std::string& path_d) {
    return fmt::format(R"(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1920 1080">
  <path class="track" fill="none" stroke="#fff" d="{}"/>
  <path class="pit" d="M 0 0 L 10 10"/>
</svg>
)",
                       path_d);
}

}  // namespace zv::calibration::testing
