#pragma once

// The small pieces the session read of the local lap store is built on: the
// count of a session's live laps and the decoding of one stored corner row
// (a detected corner or a straight of a lap) into the corner record of the
// history shapes.

#include "storage/connection.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// A session's laps not removed in the cloud, counted.
inline constexpr std::string_view kCountLiveSessionLapsSql =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND (is_synced IS NULL OR is_synced<>2)";
// Stored speeds are in metres a second; the history records show km/h.
inline constexpr double kKmhPerMetrePerSecond = 3.6;

// The session's laps that are not removed (`is_synced` NULL counts as live).
Result<std::int64_t> count_live_session_laps(Connection& connection, std::string_view session_id);

// The columns of a corner row, in the order the session read selects them.
enum class SessionCornerColumn : int {
    id = 0,
    corner_index,
    corner_type,
    start_dist,
    end_dist,
    entry_speed,  // m/s, as the three speeds are stored
    apex_speed,
    exit_speed,
    max_lateral_g,  // NULL unless the row's acceleration unit is g
    steering_corrections,
    braking_zone_index,
    is_synced,
};

// A straight keeps its entry speed as its top speed; a corner keeps its three
// speeds. Speeds become km/h. None for a column that does not read as its
// type, a NULL id or type, or a record the corner rule refuses.
std::optional<telemetry::HistoricalCornerDto> decode_session_corner_row(const Statement& row);

// The `corner_type` column read as text names a straight: exactly "straight".
bool is_straight_corner_type(const Result<std::string>& corner_type);

}  // namespace zv::storage
