#pragma once

// Test support: a synthetic track with an asymmetric outline, driven as one
// lap of GPS fixes, and its map document drawn from the same outline.

#include "calibration/internal/geometry.hpp"
#include "telemetry/lap_sample.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace zv::calibration::testing {

struct SyntheticTrack {
    std::vector<telemetry::LapSample> lap;  // one fix per sample, around the outline once
    std::vector<Point> map_points;          // where each fix is drawn on the map
    std::string svg;                        // the map: a polygon through map_points
};

// The map is drawn north up (latitude growing up the screen) and then turned
// by `map_rotation_degrees` about its centre.
SyntheticTrack make_track(std::size_t samples, double map_rotation_degrees = 0.0);

// A map document whose first path has the given data.
std::string svg_document(const std::string& path_d);

}  // namespace zv::calibration::testing
