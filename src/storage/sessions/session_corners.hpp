#pragma once

// The corner rows of a session (session_corners): the template corners of
// the session's track (no lap) and the measured corners and straights of
// each lap.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/lap_corner_rows.hpp"
#include "storage/time_text.hpp"
#include "telemetry/track_template.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// Replaces the session's template corner rows in one transaction; the lap
// rows stay. Callers pass at least one corner: a template without corners
// leaves the earlier rows in place.
Result<void> store_session_corners(Connection& connection, std::string_view session_id,
                                   std::span<const telemetry::TemplateCorner> corners,
                                   const core::Clock& clock = system_clock());

// Inserts a lap's prepared rows inside the caller's transaction.
Result<void> insert_lap_corner_rows(Connection& connection, std::string_view session_id, std::string_view lap_id,
                                    std::span<const LapCornerRow> rows, std::string_view created_at);

// Marks rows uploaded, 500 ids per statement; a row whose session or lap was
// removed in the cloud, or that is not at 0, stays as it is. Statements that
// ran before a failing one stay applied.
Result<void> mark_session_corners_synced(Connection& connection, std::span<const std::string> ids);

// A corner row waiting for upload, as the corner upload sends it. The
// distances and measurements are 32-bit values.
struct PendingSessionCorner {
    std::string id;
    std::string session_id;
    std::optional<std::string> lap_id;
    std::int32_t corner_index = 0;
    std::string corner_type;
    float start_dist = 0.0F;
    float end_dist = 0.0F;
    std::optional<float> entry_speed;
    std::optional<float> apex_speed;
    std::optional<float> exit_speed;
    std::optional<float> max_lateral_g;
    std::optional<std::int32_t> steering_corrections;
    std::optional<std::int64_t> braking_zone_index;
    std::optional<std::string> metadata_json;

    friend bool operator==(const PendingSessionCorner&, const PendingSessionCorner&) = default;
};

// The account's waiting, unrefused corners of sessions the cloud accepted and
// has not removed; a lap's corners only once the lap is uploaded. Ordered by
// session, then creation, then id.
Result<std::vector<PendingSessionCorner>> pending_session_corners(Connection& connection, const AccountScope& account);

// Sets the refusal text of those of `ids` still waiting (is_synced 0); rows changed.
Result<int> reject_session_corners(Connection& connection, std::span<const std::string> ids, std::string_view reason);

// The metadata_json text of a template corner row.
std::string template_corner_metadata(const telemetry::TemplateCorner& corner);

}  // namespace zv::storage
