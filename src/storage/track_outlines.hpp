#pragma once

// The drawn outline of a track layout, one row per track id and
// configuration: its points and bounds as JSON texts. Storing an outline
// again replaces the row's texts; a row the backend refused becomes eligible
// for upload again only when the outline itself changed.

#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

struct TrackOutlineTexts {
    std::string_view points;  // JSON array of {"x", "y", "distPct"}
    std::string_view bounds;  // JSON object {"minX", "maxX", "minY", "maxY"}
};

// `id` names a new row and is unused when the layout already has one. A
// layout without a configuration is matched as one layout too, although the
// table's unique key treats such rows as distinct.
Result<void> store_track_outline(Connection& connection, std::string_view id, std::int32_t track_id,
                                 const std::optional<std::string>& track_config, const TrackOutlineTexts& outline,
                                 std::string_view created_at);

}  // namespace zv::storage
