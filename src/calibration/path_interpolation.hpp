#pragma once

// A track's map path cut into segments with arc lengths, so that a lap
// position (its lap-distance fraction) can be placed on the map; and the
// manager that fetches each track's path once and keeps it in memory and in
// the local database.

#include "calibration/error.hpp"
#include "calibration/internal/geometry.hpp"
#include "calibration/track_store.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::calibration {

struct MapPoint {
    std::int16_t x = 0;
    std::int16_t y = 0;

    friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

struct TrackPathSegment {
    Segment geometry;
    double start_length = 0.0;  // total length of all earlier segments
    double length = 0.0;        // arc length, greater than 0
};

struct TrackPath {
    std::string svg_hash;
    std::vector<TrackPathSegment> segments;  // never empty
    double total_length = 0.0;               // at least 1
    core::WallTime created_at;
    std::int32_t track_id = 0;

    // The map position at a lap-distance fraction (clamped to [0, 1]; NaN is
    // taken as 0), rounded half away from zero and clamped to 16 bits.
    MapPoint point_at_lap_fraction(double fraction) const;
};

// Cuts the path data into segments of positive length (elliptical arcs as
// cubics, a close as a line back to its subpath's start). `svg_text` feeds
// only the content hash. SvgParse when the data does not parse, has no
// segment, or is shorter than 1 unit in all.
std::expected<TrackPath, CalibrationError> build_track_path(std::int32_t track_id, std::string_view svg_text,
                                                            std::string_view path_d, core::WallTime created_at);

// Rounds half away from zero and clamps to [lo, hi]; NaN gives the value in
// [lo, hi] nearest 0.
std::int16_t to_map_coordinate(double value, std::int16_t lo, std::int16_t hi);

class TrackPathManager {
public:
    explicit TrackPathManager(MapSource source);

    // From memory, else from the table (then remembered); nothing when absent
    // or unusable (a failure is logged).
    core::async::Task<std::optional<TrackPath>> load_track_path(std::int32_t track_id);
    // A stored path is used as it is; otherwise the map is fetched, the path
    // built, remembered and stored (a failed store is logged, the path still
    // returned).
    core::async::Task<std::expected<TrackPath, CalibrationError>> get_or_create_track_path(std::int32_t track_id);

    const MapSource& source() const { return source_; }

private:
    struct Steps;

    MapSource source_;
    detail::TrackCache<TrackPath> cache_;
    detail::InProgressSet in_progress_;
};

}  // namespace zv::calibration
