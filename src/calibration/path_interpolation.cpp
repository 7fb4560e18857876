/*
 * Measures a track's path and places lap fractions on it. build_track_path reads the path data,
 * turns the commands into segments and gives each one its start along the whole length;
 * point_at_lap_fraction searches those starts and asks the geometry for the point.
 * TrackPathManager looks in its memory cache, then in the table, and otherwise fetches and builds,
 * with Steps supplying the operations to detail::get_or_create. The table holds the path data text
 * rather than the segments, so a stored path is measured again when loaded.
 */
#include "calibration/path_interpolation.hpp"

#include "calibration/internal/path_data.hpp"
#include "calibration/svg_parser.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/track_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zv::calibration {

namespace {

using core::log::logger;

// Mirrors control through about: (2, 3) about (5, 5) gives (8, 7).
Point reflect(Point control, Point about) { return {2.0 * about.x - control.x, 2.0 * about.y - control.y}; }

// The drawn segments of the commands, in order; smooth curves take the
// reflection of the previous curve's last control point as the SVG rules say.
std::vector<Segment> segments_of(const std::vector<PathCommand>& commands) {
    using Kind = PathCommand::Kind;
    std::vector<Segment> out;
    // Only an estimate: a move adds no segment, while an arc may add several.
    out.reserve(commands.size());
    Point current;
    Point subpath_start;
    // Means something only while previous is a curve of the matching family. Lines, arcs and moves
    // leave it stale, which is why the smooth forms check previous first.
    Point last_control;  // of the previous curve, for the smooth forms
    Kind previous = Kind::move;
    for (const PathCommand& cmd : commands) {
        switch (cmd.kind) {
            case Kind::move:
                subpath_start = cmd.end;
                break;
            case Kind::line:
                out.emplace_back(Line{current, cmd.end});
                break;
            case Kind::quad:
            case Kind::smooth_quad: {
                Point control = cmd.control1;
                if (cmd.kind == Kind::smooth_quad) {
                    const bool follows_quad = previous == Kind::quad || previous == Kind::smooth_quad;
                    // Without a quadratic just before it, the control point falls on the current
                    // point and the curve runs straight to its end.
                    control = follows_quad ? reflect(last_control, current) : current;
                }
                out.emplace_back(QuadBez{current, control, cmd.end});
                last_control = control;
                break;
            }
            case Kind::cubic:
            case Kind::smooth_cubic: {
                Point first = cmd.control1;
                if (cmd.kind == Kind::smooth_cubic) {
                    const bool follows_cubic = previous == Kind::cubic || previous == Kind::smooth_cubic;
                    first = follows_cubic ? reflect(last_control, current) : current;
                }
                out.emplace_back(CubicBez{current, first, cmd.control2, cmd.end});
                last_control = cmd.control2;
                break;
            }
            case Kind::arc:
                append_arc(current, cmd.rx, cmd.ry, cmd.rotation, cmd.large_arc, cmd.sweep, cmd.end, out);
                break;
            case Kind::close:
                // A subpath that already ends at its start gets no closing line of zero length.
                if (current != subpath_start) out.emplace_back(Line{current, subpath_start});
                break;
        }
        // Updated after the switch, because the cases above still need the point where the command
        // starts.
        current = cmd.kind == Kind::close ? subpath_start : cmd.end;
        previous = cmd.kind;
    }
    return out;
}

}  // namespace

std::int16_t to_map_coordinate(double value, std::int16_t lo, std::int16_t hi) {
    if (std::isnan(value)) value = 0.0;
    return static_cast<std::int16_t>(std::clamp(std::round(value), static_cast<double>(lo), static_cast<double>(hi)));
}

std::expected<TrackPath, CalibrationError> build_track_path(std::int32_t track_id, std::string_view svg_text,
                                                            std::string_view path_d, core::WallTime created_at) {
    auto commands = read_path_data(path_d);
    if (!commands) {
        return std::unexpected(
            CalibrationError::svg_parse(fmt::format("path data parser: SVG parse error: {}", commands.error())));
    }
    TrackPath path;
    double total = 0.0;
    for (Segment& geometry : segments_of(*commands)) {
        const double length = arc_length(geometry);
        // The reader accepts only finite numbers, but relative offsets add up: "m 1e308 0 l 1e308
        // 0" ends beyond the largest double.
        if (!std::isfinite(length)) {
            return std::unexpected(CalibrationError::svg_parse("SVG path coordinates out of range"));
        }
        // Segments without length are dropped, so each kept one covers a real stretch of the path
        // and the search by length can land on it.
        if (!(length > 0.0)) continue;
        // total is still the length of the earlier segments here: lengths 10, 20 and 5 get the
        // starts 0, 10 and 30, and the total becomes 35.
        path.segments.push_back(TrackPathSegment{std::move(geometry), total, length});
        total += length;
    }
    if (path.segments.empty()) return std::unexpected(CalibrationError::svg_parse("SVG path has no segments"));
    // Finite lengths can still add up to infinity, so the sum needs its own test.
    if (!std::isfinite(total)) return std::unexpected(CalibrationError::svg_parse("SVG path coordinates out of range"));
    if (total < 1.0) return std::unexpected(CalibrationError::svg_parse(fmt::format("SVG path too short: {} pixels", total)));
    logger<"calibration::path_interpolation">()->info("Track {} path: {} segments, {:.0f} total length", track_id, path.segments.size(), total);
    // Hashes the whole document, so a change outside the path data gives a new hash too.
    path.svg_hash = svg_content_hash(svg_text);
    path.total_length = total;
    path.created_at = created_at;
    path.track_id = track_id;
    return path;
}

MapPoint TrackPath::point_at_lap_fraction(double fraction) const {
    const auto as_map_point = [](Point p) {
        return MapPoint{to_map_coordinate(p.x, INT16_MIN, INT16_MAX), to_map_coordinate(p.y, INT16_MIN, INT16_MAX)};
    };
    if (segments.empty()) return {};
    if (std::isnan(fraction)) fraction = 0.0;
    const double s = std::clamp(fraction, 0.0, 1.0) * total_length;
    // Both ends are answered from the end points themselves, so the search only sees lengths
    // strictly inside the path.
    if (s <= 0.0) return as_map_point(start_point(segments.front().geometry));
    if (s >= total_length) return as_map_point(end_point(segments.back().geometry));

    std::size_t lo = 0;
    std::size_t hi = segments.size();
    std::optional<std::size_t> found;
    // Binary search that relies on ascending start lengths. A segment covers its start but not its
    // end, so a length on a joint belongs to the later segment: 10 falls to the one that starts at
    // 10.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const TrackPathSegment& segment = segments[mid];
        if (segment.start_length > s) {
            hi = mid;
        } else if (s < segment.start_length + segment.length) {
            found = mid;
            break;
        } else {
            lo = mid + 1;
        }
    }
    // If no segment claims s, the one where the search stopped is used. lo may then equal the
    // segment count, hence the limit to the last index.
    const TrackPathSegment& segment = segments[found.value_or(std::min(lo, segments.size() - 1))];
    const double t = parameter_at_length(segment.geometry, s - segment.start_length, segment.length);
    return as_map_point(evaluate(segment.geometry, t));
}

// The get-or-create steps of track paths.
struct TrackPathManager::Steps {
    // The manager must outlive the awaited task, since the steps reach its cache and source
    // through this reference.
    TrackPathManager& manager;

    core::async::Task<std::optional<TrackPath>> load(std::int32_t track_id) {
        co_return co_await manager.load_track_path(track_id);
    }
    void reused(std::int32_t) const {}
    void waiting(std::int32_t track_id) const {
        logger<"calibration::path_interpolation">()->debug("Track path for track {} is being created by another request, waiting...", track_id);
    }

    core::async::Task<std::expected<TrackPath, CalibrationError>> build(std::int32_t track_id) {
        const MapSource& source = manager.source_;
        ZV_CO_TRY(const auto svg, co_await fetch_map(source, track_id));
        ZV_CO_TRY(auto path_d, extract_svg_path(svg));
        auto path = build_track_path(track_id, svg, path_d, stamp(*source.clock));
        // TrackPath does not hold the path text, so it is set aside for keep(). The move has to
        // wait until build_track_path has finished reading its view of the string.
        if (path) stored_path_d = std::move(path_d);
        co_return path;
    }

    // Relies on a successful build() on the same Steps, which filled stored_path_d. The path
    // enters the cache before the write is awaited, so memory has it whatever becomes of the
    // store.
    core::async::Task<void> keep(std::int32_t track_id, const TrackPath& path) {
        manager.cache_.put(track_id, path);
        logger<"calibration::path_interpolation">()->info("Created track path for track {}: {:.0f} total length, {} segments", track_id,
                       path.total_length, path.segments.size());
        const storage::TrackPathRow row{path.svg_hash, stored_path_d, path.total_length,
                                        core::format_rfc3339_utc_millis(path.created_at)};
        co_await detail::write_stored<storage::TrackPathRow>(manager.source_, track_id, row,
                                                             &storage::upsert_track_path_row, logger<"calibration::path_interpolation">(), "track path");
    }

    std::string stored_path_d;  // the extracted data of the last build, for the table
};

TrackPathManager::TrackPathManager(MapSource source) : source_(std::move(source)) {}

core::async::Task<std::optional<TrackPath>> TrackPathManager::load_track_path(std::int32_t track_id) {
    if (auto cached = cache_.find(track_id)) co_return cached;
    const auto row = co_await detail::read_stored<storage::TrackPathRow>(source_, track_id,
                                                                         &storage::read_track_path_row, logger<"calibration::path_interpolation">(),
                                                                         "track path");
    if (!row) co_return std::nullopt;
    const storage::TrackPathRow& stored = *row;

    // Wrapping the stored text lets it take the same route as a fetched map. Extraction stops at
    // either kind of quote, so text it once produced holds none and comes back whole. An empty
    // text does not match and counts as unusable.
    const std::string document = fmt::format("<svg><path d=\"{}\"/></svg>", stored.path_d);
    const core::WallTime now = stamp(*source_.clock);
    auto path_d = extract_svg_path(document);
    auto rebuilt = path_d ? build_track_path(track_id, document, *path_d, now)
                          : std::expected<TrackPath, CalibrationError>(std::unexpected(path_d.error()));
    if (!rebuilt) {
        logger<"calibration::path_interpolation">()->warn("Failed to reconstruct track path from database: {}", rebuilt.error().display());
        co_return std::nullopt;
    }
    // The rebuilt path carries the hash of the small wrapper document, so the hash of the original
    // map is put back. Both this and the creation time must be set before the path is cached, as
    // later calls return the cached copy unchanged.
    rebuilt->svg_hash = stored.svg_hash;
    rebuilt->created_at = core::parse_rfc3339(stored.created_at).value_or(now);
    cache_.put(track_id, *rebuilt);
    logger<"calibration::path_interpolation">()->debug("Loaded track path from database for track {}", track_id);
    co_return std::move(*rebuilt);
}

core::async::Task<std::expected<TrackPath, CalibrationError>> TrackPathManager::get_or_create_track_path(
    std::int32_t track_id) {
    // Each call has its own Steps, so concurrent builds for different tracks cannot mix up their
    // stored_path_d; in_progress_ is shared by all calls on the manager.
    Steps steps{*this, {}};
    co_return co_await detail::get_or_create<TrackPath>(in_progress_, track_id, steps);
}

}  // namespace zv::calibration
