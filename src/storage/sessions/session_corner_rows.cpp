/*
 * Counts the live laps of a session and converts one stored corner row into a history record. The
 * decoder reads every column it needs before it builds anything, so a row gives either a complete,
 * validated record or none. The row's type decides which speed fields are filled.
 */
#include "storage/sessions/session_corner_rows.hpp"

#include "core/try.hpp"

#include <utility>

namespace zv::storage {

namespace {

// The enum value is the column position, so reordering SessionCornerColumn without the select list
// would read the wrong columns.
template <class T>
Result<T> corner_column(const Statement& row, SessionCornerColumn column) {
    return row.get<T>(static_cast<int>(column));
}

// 50 m/s becomes 180 km/h; a missing speed stays missing and does not become 0.
std::optional<double> corner_kmh(const std::optional<double>& metres_per_second) {
    if (!metres_per_second) return std::nullopt;
    return *metres_per_second * kKmhPerMetrePerSecond;
}

}  // namespace

Result<std::int64_t> count_live_session_laps(Connection& connection, std::string_view session_id) {
    auto statement = ZV_TRY(connection.prepare(kCountLiveSessionLapsSql));
    ZV_TRY(statement.bind(1, session_id));
    auto stepped = ZV_TRY(statement.step());
    // COUNT(*) always gives its one row.
    if (!stepped) return std::int64_t{0};
    return statement.get<std::int64_t>(0);
}

// A failed read counts as not a straight, and the comparison is case-sensitive.
bool is_straight_corner_type(const Result<std::string>& corner_type) {
    return corner_type && *corner_type == "straight";
}

std::optional<telemetry::HistoricalCornerDto> decode_session_corner_row(const Statement& row) {
    using Column = SessionCornerColumn;
    auto type = corner_column<std::string>(row, Column::corner_type);
    if (!type) return std::nullopt;
    // Decided here because the type text is moved into the record further down.
    const bool straight = is_straight_corner_type(type);
    auto entry = corner_column<std::optional<double>>(row, Column::entry_speed);
    auto apex = corner_column<std::optional<double>>(row, Column::apex_speed);
    auto exit = corner_column<std::optional<double>>(row, Column::exit_speed);
    // All three speeds must convert even for a straight, which later uses only the entry speed.
    if (!entry || !apex || !exit) return std::nullopt;
    auto id = corner_column<std::string>(row, Column::id);
    auto index = corner_column<std::int32_t>(row, Column::corner_index);
    auto start = corner_column<double>(row, Column::start_dist);
    auto end = corner_column<double>(row, Column::end_dist);
    auto lateral = corner_column<std::optional<double>>(row, Column::max_lateral_g);
    auto corrections = corner_column<std::optional<std::int32_t>>(row, Column::steering_corrections);
    auto zone = corner_column<std::optional<std::int32_t>>(row, Column::braking_zone_index);
    if (!id || !index || !start || !end || !lateral || !corrections || !zone) return std::nullopt;

    telemetry::HistoricalCornerDto corner;
    corner.row_id = std::move(*id);
    corner.corner_index = *index;
    corner.corner_type = std::move(*type);
    corner.start_fraction = *start;
    corner.end_fraction = *end;
    // A straight stored with entry speed 70 gets max_speed_kmh 252, and its entry, apex and exit
    // fields are not set.
    if (straight) {
        corner.max_speed_kmh = corner_kmh(*entry);
    } else {
        corner.entry_speed_kmh = corner_kmh(*entry);
        corner.apex_speed_kmh = corner_kmh(*apex);
        corner.exit_speed_kmh = corner_kmh(*exit);
    }
    corner.max_lateral_g = *lateral;
    corner.steering_corrections = *corrections;
    corner.braking_zone_index = *zone;
    // Runs last because it judges the finished record, with speeds already in km/h.
    if (!telemetry::validate_historical_corner_dto(corner)) return std::nullopt;
    return corner;
}

}  // namespace zv::storage
