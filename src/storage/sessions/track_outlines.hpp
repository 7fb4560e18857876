#pragma once

// The drawn outline of a track layout, one row per track id and
// configuration: its points and bounds as JSON texts. Storing an outline
// again replaces the row's texts; a row the backend refused becomes eligible
// for upload again only when the outline itself changed.

#include "storage/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A pending outline as stored: its layout and its two JSON texts.
struct PendingTrackOutline {
    std::int32_t track_id = 0;
    std::optional<std::string> track_config;
    std::string points;
    std::string bounds;

    friend bool operator==(const PendingTrackOutline&, const PendingTrackOutline&) = default;
};

// Outlines neither uploaded nor refused whose layout (a missing configuration
// equal to an empty one) has a session the cloud accepted and did not
// remove. No order. A column of another type fails the read.
Result<std::vector<PendingTrackOutline>> pending_track_outlines(Connection& connection);
// The layout's row (two missing configurations match) becomes uploaded; rows changed.
Result<int> mark_track_outline_synced(Connection& connection, std::int32_t track_id,
                                      const std::optional<std::string>& track_config);
// Records the refusal reason on the layout's pending row; rows changed.
Result<int> reject_track_outline(Connection& connection, std::int32_t track_id,
                                 const std::optional<std::string>& track_config, std::string_view reason);

// Larger texts come back as absent and are never read.
inline constexpr std::size_t kMaxStoredOutlinePointsBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxStoredOutlineBoundsBytes = 1024;

// The layout's one stored row with its texts under their caps; a text over
// its cap or of another type is absent.
struct StoredTrackOutlineTexts {
    std::optional<std::string> points;
    std::optional<std::string> bounds;
};
// None when the layout has no row, or two.
Result<std::optional<StoredTrackOutlineTexts>> read_stored_track_outline_texts(
    Connection& connection, std::int32_t track_id, const std::optional<std::string>& track_config);

}  // namespace zv::storage
