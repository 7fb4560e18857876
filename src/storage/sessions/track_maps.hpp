#pragma once

// Rows of the two track-map tables: the SVG path cached per track and the
// SVG-to-GPS calibration per track. One row per track id; writes replace it.

#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zv::storage {

struct TrackPathRow {
    std::string svg_hash;
    std::string path_d;  // the path data exactly as found in the document
    double total_length = 0.0;
    std::string created_at;  // RFC 3339

    friend bool operator==(const TrackPathRow&, const TrackPathRow&) = default;
};

struct TrackCalibrationRow {
    std::string svg_hash;
    double svg_min_x = 0.0;
    double svg_max_x = 0.0;
    double svg_min_y = 0.0;
    double svg_max_y = 0.0;
    double gps_min_lat = 0.0;
    double gps_max_lat = 0.0;
    double gps_min_lon = 0.0;
    double gps_max_lon = 0.0;
    double rotation = 0.0;  // radians
    std::string created_at;  // RFC 3339

    friend bool operator==(const TrackCalibrationRow&, const TrackCalibrationRow&) = default;
};

Result<std::optional<TrackPathRow>> read_track_path_row(Connection& connection, std::int32_t track_id);
Result<void> upsert_track_path_row(Connection& connection, std::int32_t track_id, const TrackPathRow& row);

Result<std::optional<TrackCalibrationRow>> read_track_calibration_row(Connection& connection,
                                                                      std::int32_t track_id);
Result<void> upsert_track_calibration_row(Connection& connection, std::int32_t track_id,
                                          const TrackCalibrationRow& row);

}  // namespace zv::storage
