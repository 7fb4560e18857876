/*
 * Ties a track's drawn map to GPS and serves the result per track. calibration_from_svg scales the
 * drawn path and one lap's fixes to the unit square and searches for the rotation that brings them
 * closest; gps_to_map later repeats that scaling and rotation, so the two must change together.
 * CalibrationManager puts this behind the shared get-or-create steps: memory first, then the
 * database, and a build only when neither has the track. calibrate_track_path is the way in for a
 * file's laps; it asks for the calibration and then the track path, and a failure of the first
 * does not stop the second.
 */
#include "calibration/transform.hpp"

#include "calibration/internal/path_data.hpp"
#include "calibration/svg_parser.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/track_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zv::calibration {

namespace {

using core::log::logger;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Conversions by one constant factor each: the fine search's centre depends
// on the last bit of the round trip (30° comes back as 29.999999999999996).
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

double degrees(double radians) { return radians * kDegreesPerRadian; }

// Zero counts as a missing reading, so a sample lying exactly on the equator or the Greenwich
// meridian is dropped too. gps_to_map applies the same test to its arguments.
bool is_fix(const std::optional<float>& coordinate) {
    return coordinate.has_value() && *coordinate != 0.0F && std::isfinite(*coordinate);
}

storage::TrackCalibrationRow to_row(const TrackCalibration& c) {
    return {c.svg_hash,    c.svg_min_x,   c.svg_max_x,   c.svg_min_y,   c.svg_max_y, c.gps_min_lat,
            c.gps_max_lat, c.gps_min_lon, c.gps_max_lon, c.rotation, core::format_rfc3339_utc_millis(c.created_at)};
}

// Filled by position, so the order must follow TrackCalibration's fields; two bounds swapped would
// still compile. The track id comes from the caller because to_row does not put it in the row.
TrackCalibration from_row(std::int32_t track_id, const storage::TrackCalibrationRow& r, core::WallTime created_at) {
    return {r.svg_hash,    r.svg_min_x,   r.svg_max_x,   r.svg_min_y,   r.svg_max_y, r.gps_min_lat,
            r.gps_max_lat, r.gps_min_lon, r.gps_max_lon, r.rotation,    created_at,  track_id};
}

}  // namespace

std::optional<MapPoint> TrackCalibration::gps_to_map(std::optional<double> latitude,
                                                     std::optional<double> longitude) const {
    const auto usable = [](const std::optional<double>& v) { return v && *v != 0.0 && std::isfinite(*v); };
    if (!usable(latitude) || !usable(longitude)) return std::nullopt;
    const double lon_range = gps_max_lon - gps_min_lon;
    const double lat_range = gps_max_lat - gps_min_lat;
    // Also keeps the divisions below from a zero range, as in a default-constructed calibration,
    // whose bounds are all 0.
    if (lon_range < kMinGpsRange || lat_range < kMinGpsRange) return MapPoint{960, 540};
    // A fix may lie up to half a range outside the calibrated lap before it is held at the edge.
    // With longitudes 10.00 to 10.02, a fix at 10.05 gives 2.5, is clamped to 1.5 and leaves u =
    // 1.0. Taking off 0.5 puts the origin in the middle of the square, so that the rotation turns
    // about its centre.
    const double u = std::clamp((*longitude - gps_min_lon) / lon_range, -0.5, 1.5) - 0.5;
    const double v = std::clamp((*latitude - gps_min_lat) / lat_range, -0.5, 1.5) - 0.5;
    const double c = std::cos(rotation);
    const double s = std::sin(rotation);
    const double x = u * c - v * s + 0.5;
    // With no rotation the lap's highest latitude has v = 0.5 and so y = 1, which the flip below
    // turns into svg_min_y, the top edge of the drawing.
    const double y = u * s + v * c + 0.5;
    // Latitude grows northwards, map y downwards.
    return MapPoint{to_map_coordinate(svg_min_x + (svg_max_x - svg_min_x) * x, 0, 1920),
                    to_map_coordinate(svg_max_y - (svg_max_y - svg_min_y) * y, 0, 1080)};
}

std::expected<SvgBounds, std::string> walk_svg_bounds(std::string_view path_d) {
    auto commands = ZV_TRY(read_path_data(path_d));
    // Starts inside out so that the first point sets all four limits. A path without any end point
    // leaves it that way, and the caller has to check for that.
    SvgBounds b{kInfinity, -kInfinity, kInfinity, -kInfinity};
    auto widen = [&b](Point p) {
        b.min_x = std::min(b.min_x, p.x);
        b.max_x = std::max(b.max_x, p.x);
        b.min_y = std::min(b.min_y, p.y);
        b.max_y = std::max(b.max_y, p.y);
    };
    using Kind = PathCommand::Kind;
    for (const PathCommand& cmd : commands) {
        if (cmd.kind == Kind::close) continue;
        widen(cmd.end);
        // A Bézier curve stays within the hull of its end and control points, so taking in the
        // control points avoids solving for the curve's extremes, at the price of a box that may
        // be larger than the drawn line.
        if (cmd.kind == Kind::cubic || cmd.kind == Kind::quad) widen(cmd.control1);
        if (cmd.kind == Kind::cubic || cmd.kind == Kind::smooth_cubic) widen(cmd.control2);
        if (cmd.kind == Kind::arc) {
            const double rx = std::abs(cmd.rx);
            const double ry = std::abs(cmd.ry);
            // An arc ending at (100, 50) with radii 20 and 10 widens the box to (80, 40) and (120,
            // 60); its centre and sweep are not worked out.
            widen({cmd.end.x - rx, cmd.end.y - ry});
            widen({cmd.end.x + rx, cmd.end.y + ry});
        }
    }
    return b;
}

std::expected<std::vector<Point>, std::string> walk_svg_points(std::string_view path_d) {
    auto commands = ZV_TRY(read_path_data(path_d));
    std::vector<Point> points;
    points.reserve(commands.size());
    for (const PathCommand& cmd : commands) {
        // Control points count towards the bounds but not here: they usually lie off the drawn
        // line and would be false targets for the nearest-point search.
        if (cmd.kind != PathCommand::Kind::close) points.push_back(cmd.end);
    }
    return points;
}

double rotation_fit_error(std::span<const GpsPoint> gps, std::span<const Point> svg_points, const GpsBounds& bounds,
                          double angle) {
    const double lat_range = bounds.max_lat - bounds.min_lat;
    const double lon_range = bounds.max_lon - bounds.min_lon;
    if (lat_range < kMinGpsRange || lon_range < kMinGpsRange) return kInfinity;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    double sum = 0.0;
    for (const GpsPoint& g : gps) {
        // The same centring and rotation as in gps_to_map, without the clamp, since the bounds
        // come from these very fixes. A fix at the highest longitude and middle latitude has u =
        // 0.5 and v = 0; turned by 90° it lands at x = 0.5, y = 1.0.
        const double u = (g.longitude - bounds.min_lon) / lon_range - 0.5;
        const double v = (g.latitude - bounds.min_lat) / lat_range - 0.5;
        const double x = u * c - v * s + 0.5;
        const double y = v * c + u * s + 0.5;
        double nearest = kInfinity;
        for (const Point& p : svg_points) {
            const double dx = x - p.x;
            const double dy = y - p.y;
            nearest = std::min(nearest, dx * dx + dy * dy);
        }
        sum += nearest;
    }
    // An empty GPS span gives 0 / 0, which is NaN, and an empty map span gives infinity;
    // find_rotation passes over both.
    return sum / static_cast<double>(gps.size());
}

std::vector<Point> select_fit_points(std::span<const Point> points) {
    // The division rounds down, so the size cap in the loop can end the walk before the list does:
    // 1,750 points give k = 3, and the 500th point kept is the one at index 1497.
    const std::size_t k = points.size() > kMaxFitMapPoints ? points.size() / kMaxFitMapPoints : 1;
    std::vector<Point> kept;
    kept.reserve(std::min(points.size(), kMaxFitMapPoints));
    for (std::size_t i = 0; i < points.size() && kept.size() < kMaxFitMapPoints; i += k) kept.push_back(points[i]);
    return kept;
}

// Counts in half degrees, hence the doubling; the 10 taken off is 5°. A coarse best of 30° comes
// back just under 30 and truncates to 29, so the first step is 48 and the search covers 24° to
// 34°.
int fine_search_first_step(double best_angle) { return 2 * static_cast<int>(std::trunc(degrees(best_angle))) - 10; }

RotationFit find_rotation(std::span<const GpsPoint> gps, std::span<const Point> svg_points, const GpsBounds& bounds) {
    // Angle 0 is the answer when no candidate has a finite error.
    RotationFit best{0.0, kInfinity};
    auto consider = [&](double angle) {
        const double error = rotation_fit_error(gps, svg_points, bounds, angle);
        if (std::isfinite(error) && error < best.error) best = {angle, error};
    };
    // 73 coarse angles here and 21 fine ones below, each comparing every GPS point with every map
    // point. With 300 fixes and 500 map points that is 150,000 distances per angle, which is why
    // the caller thins both lists.
    for (int deg = -180; deg <= 180; deg += 5) consider(deg * kRadiansPerDegree);
    // Taken before the fine loop, because consider moves best while that loop runs. A coarse best
    // of -180° starts the loop at -185°, so the angle returned may lie outside ±180°; only its
    // sine and cosine matter for the mapping.
    const int first = fine_search_first_step(best.angle);
    for (int step = first; step <= first + 20; ++step) consider(step * 0.5 * kRadiansPerDegree);
    return best;
}

std::expected<TrackCalibration, CalibrationError> calibration_from_svg(std::int32_t track_id,
                                                                       std::string_view svg_text,
                                                                       std::span<const telemetry::LapSample> samples,
                                                                       core::WallTime created_at) {
    TrackCalibration cal;
    cal.svg_hash = svg_content_hash(svg_text);
    cal.created_at = created_at;
    cal.track_id = track_id;

    auto path_d = ZV_TRY(extract_svg_path(svg_text));
    auto bounds = walk_svg_bounds(path_d);
    if (!bounds) return std::unexpected(CalibrationError::svg_parse(fmt::format("Path parse error: {}", bounds.error())));
    // The strict comparisons refuse a purely horizontal or vertical path, and also one without end
    // points, whose limits are still inverted infinities.
    const SvgBounds& b = *bounds;
    // An overflowing width would turn every normalised point into NaN.
    if (!(b.min_x < b.max_x && b.min_y < b.max_y) || !std::isfinite(b.max_x - b.min_x) ||
        !std::isfinite(b.max_y - b.min_y)) {
        return std::unexpected(CalibrationError::svg_parse("Path bounds have zero area"));
    }
    logger<"calibration::transform">()->info("Track {} SVG bounds: ({:.0f}, {:.0f}) - ({:.0f}, {:.0f})", track_id, b.min_x, b.min_y, b.max_x,
                   b.max_y);

    std::vector<GpsPoint> fixes;
    fixes.reserve(samples.size());
    for (const telemetry::LapSample& sample : samples) {
        if (is_fix(sample.latitude) && is_fix(sample.longitude)) fixes.push_back({*sample.latitude, *sample.longitude});
    }
    // Must come before the share test: for a single sample the share rounds down to 0, and a lap
    // without fixes would pass it.
    if (fixes.empty()) return std::unexpected(CalibrationError::no_gps());
    // Four fifths of the samples, rounded down: 101 samples need 80 fixes. The multiplication
    // comes first because 8 / 10 in whole numbers is 0.
    const std::size_t need = 8 * samples.size() / 10;
    if (fixes.size() < need) return std::unexpected(CalibrationError::insufficient_gps(need, fixes.size()));

    GpsBounds gps{kInfinity, -kInfinity, kInfinity, -kInfinity};
    for (const GpsPoint& f : fixes) {
        gps.min_lat = std::min(gps.min_lat, f.latitude);
        gps.max_lat = std::max(gps.max_lat, f.latitude);
        gps.min_lon = std::min(gps.min_lon, f.longitude);
        gps.max_lon = std::max(gps.max_lon, f.longitude);
    }
    // Refuses a lap recorded in one spot; 0.00001° of latitude is roughly one metre. Being
    // stricter than the tests in rotation_fit_error and gps_to_map, it ensures that a calibration
    // built here never takes their small-range exits.
    if (!(gps.max_lat - gps.min_lat > kMinGpsRange && gps.max_lon - gps.min_lon > kMinGpsRange)) {
        return std::unexpected(CalibrationError::svg_parse("GPS bounds have insufficient range"));
    }
    logger<"calibration::transform">()->info("Track {} GPS bounds: ({:.5f}, {:.5f}) - ({:.5f}, {:.5f})", track_id, gps.min_lat, gps.min_lon,
                   gps.max_lat, gps.max_lon);

    std::vector<GpsPoint> fit_gps;
    // Only the fit is thinned, not the bounds above, which would lose their extremes. The first
    // fix is always taken, so the mean error never divides by zero.
    for (std::size_t i = 0; i < fixes.size(); i += 10) fit_gps.push_back(fixes[i]);

    auto points = walk_svg_points(path_d);
    if (!points) return std::unexpected(CalibrationError::svg_parse(fmt::format("Path parse error: {}", points.error())));
    // Holds at least one point, since the bounds could not have passed their check without an end
    // point.
    std::vector<Point> fit_svg = select_fit_points(*points);
    for (Point& p : fit_svg) {
        // Normalised with the map's y flipped, the way gps_to_map places
        // fixes, so that the angle found is the one the mapping applies.
        p = {(p.x - b.min_x) / (b.max_x - b.min_x), (b.max_y - p.y) / (b.max_y - b.min_y)};
    }

    const RotationFit fit = find_rotation(fit_gps, fit_svg, gps);
    logger<"calibration::transform">()->info("Best rotation: {:.1f}° (error: {:.4f})", degrees(fit.angle), fit.error);

    cal.svg_min_x = b.min_x;
    cal.svg_max_x = b.max_x;
    cal.svg_min_y = b.min_y;
    cal.svg_max_y = b.max_y;
    cal.gps_min_lat = gps.min_lat;
    cal.gps_max_lat = gps.max_lat;
    cal.gps_min_lon = gps.min_lon;
    cal.gps_max_lon = gps.max_lon;
    cal.rotation = fit.angle;
    return cal;
}

// The get-or-create steps of calibrations, for one lap's samples.
struct CalibrationManager::Steps {
    // Borrowed, like the samples: this object lives in the frame of get_or_create_calibration,
    // which awaits the whole protocol before it ends.
    CalibrationManager& manager;
    std::span<const telemetry::LapSample> samples;

    core::async::Task<std::optional<TrackCalibration>> load(std::int32_t track_id) {
        co_return co_await manager.load_track_calibration(track_id);
    }
    void reused(std::int32_t track_id) const {
        logger<"calibration::transform">()->debug("Using cached calibration for track {}", track_id);
    }
    void waiting(std::int32_t track_id) const {
        logger<"calibration::transform">()->debug("Calibration for track {} is being created by another request, waiting...", track_id);
    }

    core::async::Task<std::expected<TrackCalibration, CalibrationError>> build(std::int32_t track_id) {
        const MapSource& source = manager.source_;
        // A failed fetch ends the build with its own error. Only the request goes to the blocking
        // executor; parsing and fitting run inline in this coroutine.
        ZV_CO_TRY(const auto svg, co_await fetch_map(source, track_id));
        co_return calibration_from_svg(track_id, svg, samples, stamp(*source.clock));
    }

    core::async::Task<void> keep(std::int32_t track_id, const TrackCalibration& calibration) {
        const storage::TrackCalibrationRow row = to_row(calibration);
        // A failed write is logged and not reported back, so the calibration still enters the
        // memory map below and serves later requests from there.
        co_await detail::write_stored<storage::TrackCalibrationRow>(
            manager.source_, track_id, row, &storage::upsert_track_calibration_row, logger<"calibration::transform">(), "calibration");
        manager.cache_.put(track_id, calibration);
        logger<"calibration::transform">()->info("Created calibration for track {}: rotation={:.1f}°", track_id, degrees(calibration.rotation));
    }
};

CalibrationManager::CalibrationManager(MapSource source) : source_(std::move(source)) {}

core::async::Task<std::optional<TrackCalibration>> CalibrationManager::load_track_calibration(std::int32_t track_id) {
    if (auto cached = cache_.find(track_id)) co_return cached;
    // An unreadable row looks the same as an absent one, so get_or_create goes on to build a new
    // calibration.
    const auto row = co_await detail::read_stored<storage::TrackCalibrationRow>(
        source_, track_id, &storage::read_track_calibration_row, logger<"calibration::transform">(), "calibration");
    if (!row) co_return std::nullopt;
    // An unreadable date does not cost the calibration: the current time stands in for it in
    // memory, and the stored row is left as it is.
    const auto created_at = core::parse_rfc3339(row->created_at).value_or(stamp(*source_.clock));
    TrackCalibration calibration = from_row(track_id, *row, created_at);
    cache_.put(track_id, calibration);
    logger<"calibration::transform">()->debug("Loaded calibration from database for track {}", track_id);
    co_return calibration;
}

core::async::Task<std::expected<TrackCalibration, CalibrationError>> CalibrationManager::get_or_create_calibration(
    std::int32_t track_id, std::span<const telemetry::LapSample> samples) {
    Steps steps{*this, samples};
    co_return co_await detail::get_or_create<TrackCalibration>(in_progress_, track_id, steps);
}

TrackCalibrator::TrackCalibrator(MapSource calibration_source, MapSource path_source,
                                 std::optional<storage::LocalDatabase> shared_database)
    : calibrations(std::move(calibration_source)),
      paths(std::move(path_source)),
      database(std::move(shared_database)) {}

std::shared_ptr<TrackCalibrator> new_track_calibrator(std::optional<storage::LocalDatabase> database,
                                                      core::async::Executor blocking, const core::Clock* clock) {
    // Static because each MapSource keeps a bare pointer to its clock. A clock passed in by the
    // caller must likewise outlive the calibrator.
    static const core::SystemClock system_clock;
    if (clock == nullptr) clock = &system_clock;
    // Called once per manager, so each has its own HTTP client while both are given the same
    // database handle and executor.
    auto source = [&] { return MapSource{track_svg_base_url(), HttpClient(kSvgFetchTimeout), database, blocking, clock}; };
    return std::make_shared<TrackCalibrator>(source(), source(), database);
}

core::async::Task<TrackMaps> calibrate_track_path(TrackCalibrator* calibrator, std::int32_t track_id,
                                                  std::span<const CalibrationLap> laps) {
    TrackMaps maps;
    if (calibrator == nullptr) co_return maps;
    // The search stops at the first lap that qualifies; when its GPS proves unusable, no later lap
    // is tried.
    const auto lap = std::find_if(laps.begin(), laps.end(), [](const CalibrationLap& l) {
        return l.valid && l.samples.size() >= kMinCalibrationSamples;
    });
    if (lap == laps.end()) {
        logger<"calibration::transform">()->debug("No valid laps available for calibration");
    } else {
        auto calibration = co_await calibrator->calibrations.get_or_create_calibration(track_id, lap->samples);
        if (calibration) {
            maps.calibration = std::move(*calibration);
            logger<"calibration::transform">()->info("Using SVG calibration for track {}: rotation={:.1f}°", track_id,
                           degrees(maps.calibration->rotation));
        } else {
            // Maps being off is a setting, not a failure: nothing to warn about.
            if (calibration.error().kind != CalibrationError::Kind::NoOrigin) {
                logger<"calibration::transform">()->warn("Failed to get calibration for track {}: {}", track_id,
                                                         calibration.error().display());
            }
            logger<"calibration::transform">()->debug("No SVG calibration available for track {}", track_id);
        }
    }
    // Needs no lap, so it is asked for even when the calibration failed or no lap qualified.
    auto path = co_await calibrator->paths.get_or_create_track_path(track_id);
    if (path) {
        logger<"calibration::transform">()->info("Using TrackPath for track {}", track_id);
        maps.path = std::move(*path);
    } else if (path.error().kind == CalibrationError::Kind::NoOrigin) {
        logger<"calibration::transform">()->debug("No track path for track {}: {}", track_id, path.error().display());
    } else {
        logger<"calibration::transform">()->warn("Failed to get track path for track {}: {}", track_id, path.error().display());
    }
    co_return maps;
}

}  // namespace zv::calibration
