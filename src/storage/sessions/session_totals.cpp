#include "storage/sessions/session_totals.hpp"

#include "core/try.hpp"
#include "storage/time_text.hpp"

namespace zv::storage {

Result<int> update_session_end(Connection& connection, std::string_view session_id,
                               std::optional<core::WallTime> ended_at) {
    std::optional<std::string> ended_text;
    if (ended_at) ended_text = rfc3339_text(*ended_at);
    auto changed = ZV_TRY(connection.execute(
        "UPDATE sessions SET ended_at = COALESCE(?2, ended_at), "
        "is_synced = CASE WHEN is_synced = 2 THEN 2 ELSE 0 END WHERE id = ?1",
        session_id, ended_text));
    if (changed != 1) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    return recount_session_totals(connection, session_id);
}

Result<int> recount_session_totals(Connection& connection, std::string_view session_id) {
    // A lap with sim_clean 0 was invalidated by the simulator; it gives the
    // best only when no other counted lap can, so a session with laps always
    // shows a best time.
    return connection.execute(
        "UPDATE sessions SET "
        "total_laps = (SELECT COUNT(*) FROM laps WHERE session_id = ?1 AND is_synced <> 2), "
        "best_lap_time_ms = COALESCE("
        "(SELECT MIN(COALESCE(official_lap_time_ms, lap_time_ms)) FROM laps WHERE session_id = ?1 "
        "AND is_valid = 1 AND is_synced <> 2 AND is_out_lap IS NOT TRUE AND is_in_lap IS NOT TRUE "
        "AND sim_clean IS NOT FALSE), "
        "(SELECT MIN(COALESCE(official_lap_time_ms, lap_time_ms)) FROM laps WHERE session_id = ?1 "
        "AND is_valid = 1 AND is_synced <> 2 AND is_out_lap IS NOT TRUE AND is_in_lap IS NOT TRUE)) "
        "WHERE id = ?1",
        session_id);
}

}  // namespace zv::storage
