/*
 * Ties a telemetry file row to the session it produced by moving it to "ready", and answers two
 * lookups: the session of a file and whether the start time backfill has run. Each table has its
 * own constant statements, expanded from shared macros, so both kinds keep the same columns and
 * the same status guard. No transaction is opened here; a refused change comes back as an error
 * for the caller to act on.
 */
#include "storage/recordings/file_rows.hpp"

#include "core/try.hpp"

#include <limits>

namespace zv::storage {

namespace {

// The table name is the only part of these statements that differs by kind.
#define ZV_MARK_READY(table)                                                                              \
    "UPDATE " table " SET status = 'ready', session_id = ?1, track_name = ?2, car_name = ?3, laps_count = ?4, " \
    "processed_at = ?5, error_message = NULL, updated_at = ?5, interrupted_count = 0 "                     \
    "WHERE id = ?6 AND status IN ('processing', 'ready')"
#define ZV_FILE_SESSION(table) "SELECT session_id FROM " table " WHERE id = ?1"

constexpr std::string_view kMarkIbtReady = ZV_MARK_READY("ibt_files");
constexpr std::string_view kMarkLmuReady = ZV_MARK_READY("lmu_files");
constexpr std::string_view kIbtFileSession = ZV_FILE_SESSION("ibt_files");
constexpr std::string_view kLmuFileSession = ZV_FILE_SESSION("lmu_files");

#undef ZV_MARK_READY
#undef ZV_FILE_SESSION

DatabaseError no_row() { return DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"); }

}  // namespace

Result<void> mark_file_ready(Connection& connection, const telemetry::TelemetryFileRef& file,
                             std::string_view stored_session_id, std::string_view track_name,
                             std::string_view car_name, std::string_view now) {
    // The largest count accepted is 2147483647; 2147483648 fails here, before any statement has
    // run.
    if (file.laps_stored > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(DatabaseError::other(
            OtherErrorKind::out_of_range, "Lap count " + std::to_string(file.laps_stored) + " does not fit the column"));
    }
    std::string_view session_id = stored_session_id;
    if (file.session_id) {
        // The selected 1 is dropped. The query only has to find a row, so an unknown session ends
        // the call before the file row is touched.
        ZV_TRY(connection.query_value<std::int64_t>("SELECT 1 FROM sessions WHERE id = ?1", *file.session_id));
        session_id = *file.session_id;
    }
    const std::string_view sql = file.kind == core::SimulatorKind::iracing ? kMarkIbtReady : kMarkLmuReady;
    auto changed = ZV_TRY(connection.execute(sql, session_id, track_name, car_name,
                                             static_cast<std::int64_t>(file.laps_stored), now, file.file_id));
    // The update matches on id and status together, so a row still "discovered" changes 0 rows and
    // becomes an error instead of passing as success.
    if (changed != 1) return std::unexpected(no_row());
    return {};
}

Result<std::optional<std::string>> file_session_id(Connection& connection, core::SimulatorKind kind,
                                                   std::string_view file_id) {
    const std::string_view sql = kind == core::SimulatorKind::iracing ? kIbtFileSession : kLmuFileSession;
    auto row = ZV_TRY(connection.query_optional<std::optional<std::string>>(sql, file_id));
    // The outer optional is the row and the inner one its column, so a missing row and a NULL
    // session_id look the same to the caller.
    if (!row) return std::optional<std::string>{};
    return std::move(*row);
}

Result<bool> start_backfill_done(Connection& connection) {
    auto done = ZV_TRY(connection.query_optional<bool>(
        "SELECT start_backfill_done_at IS NOT NULL FROM ibt_settings WHERE id = 1"));
    // A missing settings row counts as not done.
    return done.value_or(false);
}

}  // namespace zv::storage
