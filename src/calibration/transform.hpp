#pragma once

// Track calibration: a track's map path tied to GPS through the path's
// bounds, the GPS bounds of one lap and the rotation that best lines the lap
// up with the drawn path; GPS fixes placed on the map with it; and the
// calibrator service that owns both the calibrations and the track paths.

#include "calibration/error.hpp"
#include "calibration/internal/geometry.hpp"
#include "calibration/path_interpolation.hpp"
#include "calibration/track_store.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/local_database.hpp"
#include "telemetry/lap_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::calibration {

// Below this a GPS range (degrees) is too small to calibrate or map with.
inline constexpr double kMinGpsRange = 0.00001;
// A lap needs this many samples to be used for calibration.
inline constexpr std::size_t kMinCalibrationSamples = 100;
// The fit uses at most this many map points.
inline constexpr std::size_t kMaxFitMapPoints = 500;

struct TrackCalibration {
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
    core::WallTime created_at;
    std::int32_t track_id = 0;

    // The map position of a GPS fix on a 1920 × 1080 canvas; none when a
    // coordinate is missing, exactly 0 or not finite; (960, 540) when the
    // calibration's GPS ranges are too small.
    std::optional<MapPoint> gps_to_map(std::optional<double> latitude, std::optional<double> longitude) const;
};

struct SvgBounds {
    double min_x = 0.0;
    double max_x = 0.0;
    double min_y = 0.0;
    double max_y = 0.0;
};

// Bounds of the path data: every end point, the control points of cubic and
// quadratic commands, and each arc's end point widened by its radii. A parse
// failure gives its text.
std::expected<SvgBounds, std::string> walk_svg_bounds(std::string_view path_d);
// The end points of the path data's commands, in order (a close has none).
std::expected<std::vector<Point>, std::string> walk_svg_points(std::string_view path_d);

struct GpsPoint {
    double latitude = 0.0;
    double longitude = 0.0;
};

struct GpsBounds {
    double min_lat = 0.0;
    double max_lat = 0.0;
    double min_lon = 0.0;
    double max_lon = 0.0;
};

// Mean over the GPS points of the squared distance from the rotated,
// normalised point to the nearest normalised map point; +infinity when a GPS
// range is below kMinGpsRange.
double rotation_fit_error(std::span<const GpsPoint> gps, std::span<const Point> svg_points, const GpsBounds& bounds,
                          double angle);

struct RotationFit {
    double angle = 0.0;  // radians
    double error = 0.0;  // +infinity when no angle gave a finite error
};

// Every 5° from -180° to 180°, then half degrees within ±5° of the best whole
// degree (truncated toward zero); the first of equal errors wins.
RotationFit find_rotation(std::span<const GpsPoint> gps, std::span<const Point> svg_points, const GpsBounds& bounds);
// The map points the fit uses: all of them up to kMaxFitMapPoints, else the
// first and every k-th after it, k = count / kMaxFitMapPoints, at most
// kMaxFitMapPoints in all.
std::vector<Point> select_fit_points(std::span<const Point> points);
// First half-degree step of the fine search around `best_angle` (radians).
int fine_search_first_step(double best_angle);

// A calibration from the map document and one lap's samples (the document's
// content hash becomes svg_hash).
std::expected<TrackCalibration, CalibrationError> calibration_from_svg(std::int32_t track_id,
                                                                       std::string_view svg_text,
                                                                       std::span<const telemetry::LapSample> samples,
                                                                       core::WallTime created_at);

class CalibrationManager {
public:
    explicit CalibrationManager(MapSource source);

    core::async::Task<std::optional<TrackCalibration>> load_track_calibration(std::int32_t track_id);
    // A stored calibration is used as it is, whatever the samples hold.
    core::async::Task<std::expected<TrackCalibration, CalibrationError>> get_or_create_calibration(
        std::int32_t track_id, std::span<const telemetry::LapSample> samples);

    const MapSource& source() const { return source_; }

private:
    struct Steps;

    MapSource source_;
    detail::TrackCache<TrackCalibration> cache_;
    detail::InProgressSet in_progress_;
};

struct TrackCalibrator {
    TrackCalibrator(MapSource calibration_source, MapSource path_source,
                    std::optional<storage::LocalDatabase> shared_database);

    CalibrationManager calibrations;
    TrackPathManager paths;
    std::optional<storage::LocalDatabase> database;
};

// Both managers read the base URL (ZARNEL_SVG_URL or the build's) now, and
// fetch with a 30-second time-out on `blocking`; without either they fetch
// nothing and serve only stored maps. `clock` stamps created_at
// (the system clock when null).
std::shared_ptr<TrackCalibrator> new_track_calibrator(std::optional<storage::LocalDatabase> database,
                                                      core::async::Executor blocking,
                                                      const core::Clock* clock = nullptr);

// One lap of a processed file, as calibration sees it.
struct CalibrationLap {
    bool valid = false;
    std::span<const telemetry::LapSample> samples;
};

struct TrackMaps {
    std::optional<TrackCalibration> calibration;
    std::optional<TrackPath> path;
};

// The track's calibration (from the first valid lap with at least 100
// samples) and its track path; either is missing when it cannot be had (the
// failure is logged), both without a calibrator.
core::async::Task<TrackMaps> calibrate_track_path(TrackCalibrator* calibrator, std::int32_t track_id,
                                                  std::span<const CalibrationLap> laps);

}  // namespace zv::calibration
