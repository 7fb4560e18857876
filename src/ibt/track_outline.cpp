/*
 * Draws the outline of a track from the samples of one lap. GPS positions are preferred; when too
 * few samples have a fix or the fixes hardly move, the path is rebuilt from speed and yaw rate.
 * Both ways collect raw points and their extremes, and normalise then thins them out and scales
 * them to start at 0. The JSON writers at the end refuse numbers that are not finite, which JSON
 * cannot express.
 */
#include "ibt/internal/track_outline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"

namespace zv::ibt {

namespace {

constexpr std::size_t kOutlinePointsPerStep = 800;
constexpr double kMinGpsExtentDegrees = 0.00001;
constexpr double kMinDrawnExtentMetres = 1.0;
// The fallback takes samples as evenly spaced at 60 per second; it reads no time from them.
constexpr double kSamplePeriodS = 1.0 / 60.0;

// Running extremes that start empty: an extreme that is not a number takes
// the next value, any later comparison with a NaN leaves it.
struct Extremes {
    double min_x = std::numeric_limits<double>::quiet_NaN();
    double max_x = std::numeric_limits<double>::quiet_NaN();
    double min_y = std::numeric_limits<double>::quiet_NaN();
    double max_y = std::numeric_limits<double>::quiet_NaN();

    void add(double x, double y) {
        if (std::isnan(min_x) || x < min_x) min_x = x;
        if (std::isnan(max_x) || x > max_x) max_x = x;
        if (std::isnan(min_y) || y < min_y) min_y = y;
        if (std::isnan(max_y) || y > max_y) max_y = y;
    }
    double width() const { return max_x - min_x; }
    double height() const { return max_y - min_y; }
    // Written so that a NaN extent counts as too small.
    bool spans(double least) const { return width() >= least && height() >= least; }
};

// Scales by the larger side and keeps every k-th point from the first.
TrackOutline normalise(const std::vector<TrackOutlinePoint>& raw, const Extremes& e) {
    // One scale for both axes keeps the proportions. It is a divisor, so callers must first have
    // made sure with spans() that the extent is above zero.
    const double scale = std::max(e.width(), e.height());
    // Whole-number division: up to 1599 points the step is 1 and all are kept, while 1700 points
    // give step 2 and 850 kept. The result can therefore hold more than 800 points.
    const std::size_t step = std::max<std::size_t>(raw.size() / kOutlinePointsPerStep, 1);
    TrackOutline outline;
    outline.points.reserve(raw.size() / step + 1);
    for (std::size_t i = 0; i < raw.size(); i += step) {
        const TrackOutlinePoint& p = raw[i];
        outline.points.push_back({(p.x - e.min_x) / scale, (p.y - e.min_y) / scale, p.dist_pct});
    }
    // The longer side becomes 1. A raw extent of 200 by 50 gives bounds of 0 to 1 and 0 to 0.25.
    // They come from all raw points, including those thinned out.
    outline.bounds = {0.0, e.width() / scale, 0.0, e.height() / scale};
    return outline;
}

std::optional<TrackOutline> gps_outline(std::span<const telemetry::LapSample> samples) {
    const auto fixed = [](const telemetry::LapSample& s) { return s.latitude && s.longitude; };
    const auto fixes = static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), fixed));
    // At least eight in ten samples need both coordinates, rounded down: 800 of 1000, or 10 of 13.
    // The fixed minimum applies as well, so a short lap cannot pass on its share alone.
    if (fixes < samples.size() * 8 / 10 || fixes < kMinOutlineSamples) return std::nullopt;
    std::vector<TrackOutlinePoint> raw;
    raw.reserve(fixes);
    Extremes e;
    for (const telemetry::LapSample& s : samples) {
        if (!fixed(s)) continue;
        const auto x = static_cast<double>(*s.longitude);
        const auto y = static_cast<double>(*s.latitude);
        raw.push_back({x, y, s.lap_dist_pct});
        e.add(x, y);
    }
    // Both sides must reach the minimum, so fixes that all repeat one position are refused here
    // and do not lead to a division by zero.
    if (!e.spans(kMinGpsExtentDegrees)) return std::nullopt;
    return normalise(raw, e);
}

void append_member(std::string& out, std::string_view key, double value) {
    core::append_json_string(out, key);
    out.push_back(':');
    core::append_f64(out, value);
}

}  // namespace

std::optional<TrackOutline> build_track_outline(std::span<const telemetry::LapSample> samples) {
    if (samples.size() < kMinOutlineSamples) return std::nullopt;
    if (auto outline = gps_outline(samples)) return outline;
    return build_fallback_track_outline(samples);
}

std::optional<TrackOutline> build_fallback_track_outline(std::span<const telemetry::LapSample> samples) {
    // Needed before `samples.front()`. A direct call has no other minimum count, but a single
    // sample has no extent and is refused further down.
    if (samples.empty()) return std::nullopt;
    std::vector<TrackOutlinePoint> raw;
    raw.reserve(samples.size());
    Extremes e;
    // The first yaw only turns the whole drawing; the shape comes from the yaw rates added up from
    // there.
    double heading = samples.front().yaw;
    double x = 0.0;
    double y = 0.0;
    for (const telemetry::LapSample& s : samples) {
        // The heading is updated before the step, so each sample moves along its own new
        // direction. At a speed of 60 a sample adds a step of length 1. The path need not close,
        // as errors in the yaw rate add up.
        heading += static_cast<double>(s.yaw_rate) * kSamplePeriodS;
        x += std::cos(heading) * static_cast<double>(s.speed) * kSamplePeriodS;
        y += std::sin(heading) * static_cast<double>(s.speed) * kSamplePeriodS;
        raw.push_back({x, y, s.lap_dist_pct});
        e.add(x, y);
    }
    if (!e.spans(kMinDrawnExtentMetres)) return std::nullopt;
    return normalise(raw, e);
}

std::expected<std::string, std::string> track_outline_points_json(std::span<const TrackOutlinePoint> points) {
    std::string out;
    out.reserve(points.size() * 64 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TrackOutlinePoint& p = points[i];
        // Checked before the point is written; the text built so far is dropped on failure, and
        // the message gives the point's index from 0.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.dist_pct)) {
            return std::unexpected(fmt::format("point {} is not a finite number", i));
        }
        if (i > 0) out.push_back(',');
        out.push_back('{');
        append_member(out, "x", p.x);
        out.push_back(',');
        append_member(out, "y", p.y);
        out += ",\"distPct\":";
        // Written as a float, the type it is stored in, and not widened to double like the
        // coordinates.
        core::append_f32(out, p.dist_pct);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::expected<std::string, std::string> track_outline_bounds_json(const TrackOutlineBounds& b) {
    // All four are tested first, so no partial object is built.
    for (const double v : {b.min_x, b.max_x, b.min_y, b.max_y}) {
        if (!std::isfinite(v)) return std::unexpected(std::string("a bound is not a finite number"));
    }
    std::string out = "{";
    append_member(out, "minX", b.min_x);
    out.push_back(',');
    append_member(out, "maxX", b.max_x);
    out.push_back(',');
    append_member(out, "minY", b.min_y);
    out.push_back(',');
    append_member(out, "maxY", b.max_y);
    out.push_back('}');
    return out;
}

}  // namespace zv::ibt
