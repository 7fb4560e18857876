#pragma once

// Stored track outlines to the backend, each once a session on its layout
// reached the cloud. The backend may answer that it is not ready for an
// outline yet: such an outline waits in memory, 300 s doubling to an hour.

#include "core/async.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kTrackOutlineUploadPath = "/functions/v1/desktop-sync-track-outline";

struct TrackPoint {
    double x = 0.0;
    double y = 0.0;
    float dist_pct = 0.0F;  // position as a fraction of the lap

    friend bool operator==(const TrackPoint&, const TrackPoint&) = default;
};

struct TrackBounds {
    double min_x = 0.0;
    double max_x = 0.0;
    double min_y = 0.0;
    double max_y = 0.0;

    friend bool operator==(const TrackBounds&, const TrackBounds&) = default;
};

struct TrackOutlineRow {
    std::int32_t track_id = 0;
    std::optional<std::string> track_config;
    std::vector<TrackPoint> points;
    TrackBounds bounds;
};

// The stored forms: points as an array of {"x","y","distPct"} objects or
// [x, y, distPct] arrays; bounds as {"minX","maxX","minY","maxY"} or a
// four-element array in that order. A missing or repeated field fails, and
// the error names it.
std::expected<std::vector<TrackPoint>, std::string> read_track_points(std::string_view text);
std::expected<TrackBounds, std::string> read_track_bounds(std::string_view text);

// A pending row with its texts read; an unreadable text is logged and read
// as no points or zero bounds, so the outline still goes up.
TrackOutlineRow read_track_outline_row(std::int32_t track_id, std::optional<std::string> track_config,
                                       std::string_view points, std::string_view bounds);

// {"track_id"[,"track_config"],"points":[{"distPct","x","y"}...],
// "bounds":{"maxX","maxY","minX","minY"}[,"created_by"]}; the point's
// 32-bit fraction widened, a float that is not finite written as null.
std::string track_outline_body(const TrackOutlineRow& row, const std::optional<std::string>& created_by);

// Whether the reply is a JSON object whose "reason", or else "error", is "outline_not_owned".
bool is_outline_not_owned(std::string_view body);

// Sends every pending outline whose layout the cloud holds a session of.
// Ends early on a transport failure, a server-directed wait, a refused sign-in
// or a demanded client version; outlines accepted before that are marked in
// a later pass (the backend answers them 2xx or 409 again).
core::async::Task<std::expected<void, SyncError>> upload_track_outlines_pass(SyncService& service);

}  // namespace zv::sync
