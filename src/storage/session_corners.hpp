#pragma once

// The corner rows of a session (session_corners): the template corners of
// the session's track (no lap) and the measured corners and straights of
// each lap.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/lap_corner_rows.hpp"
#include "storage/time_text.hpp"
#include "telemetry/track_template.hpp"

#include <span>
#include <string>
#include <string_view>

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

// The metadata_json text of a template corner row.
std::string template_corner_metadata(const telemetry::TemplateCorner& corner);

}  // namespace zv::storage
