#pragma once

// Reading back a stored track outline for the historical pages: one row per
// layout or nothing, capped in size before it reaches memory, parsed by
// strict readers, under the request's read budget.

#include "ibt/internal/track_outline.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::ibt {

// Larger texts come back as NULL and are never read.
inline constexpr std::size_t kMaxTrackOutlinePointsBytes = storage::kMaxStoredOutlinePointsBytes;
inline constexpr std::size_t kMaxTrackOutlineBoundsBytes = storage::kMaxStoredOutlineBoundsBytes;

// A JSON array of objects with exactly the keys x, y and distPct.
std::optional<std::vector<TrackOutlinePoint>> parse_outline_points(std::string_view text);
// A JSON object with exactly the keys minX, maxX, minY and maxY.
std::optional<TrackOutlineBounds> parse_outline_bounds(std::string_view text);

// The layout's outline as stored; none when there is no row, when either
// text is missing, over its cap or malformed, or when the layout has two
// rows. Fails with the budget's end (checked before the statement and again
// before parsing) or, for a failed statement, with failure_after_query_error.
// The caller still judges whether the outline is fit to draw.
std::expected<std::optional<TrackOutline>, telemetry::LapReadFailure> read_stored_track_outline(
    storage::Connection& connection, std::int32_t track_id, const std::optional<std::string>& track_config,
    const telemetry::ReadBudget& budget);

}  // namespace zv::ibt
