/*
 * Answers three history questions beside the paged list: a session total, the sessions marked as
 * removed, and one session's laps with an upload state. The SQL text is built per call because the
 * owner condition differs between a signed-in scope and none; the scope's values are then bound by
 * name. The total is summed from account_counters and not from the sessions, so it is only as
 * current as those counters. A failure to prepare, bind, step or map ends the call with that
 * error, and rows already gathered are dropped.
 */
#include "storage/sessions/session_history.hpp"

#include "core/try.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

// The statement must put its count in column 0 and name no parameters beyond the scope's. A result
// without a row is an error and not a zero, so the SQL has to be an aggregate, which gives a row
// even when nothing matches.
Result<std::uint32_t> scoped_count(Connection& connection, const std::string& sql,
                                   const std::optional<AccountScope>& scope) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    const auto params = account_scope_params(scope);
    ZV_TRY(stmt.bind_named(params));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    auto count = ZV_TRY(stmt.get<std::uint32_t>(0));
    return count;
}

// Turns the CASE column of session_lap_history into the enum. NULL stands for a lap whose
// is_synced is not 0, so it must be tested before the text is read. Text other than the two known
// words counts as pending.
Result<LapUploadState> lap_upload_state(const Statement& row, int column) {
    if (row.column_is_null(column)) return LapUploadState::uploaded;
    auto text = ZV_TRY(row.get<std::string>(column));
    if (text == "stuck") return LapUploadState::stuck;
    if (text == "parked") return LapUploadState::parked;
    return LapUploadState::pending;
}

Result<LapHistoryRecord> lap_history_row(const Statement& row) {
    LapHistoryRecord lap;
    auto id = ZV_TRY(row.get<std::string>(0));
    auto number = ZV_TRY(row.get<std::uint32_t>(1));
    auto time = ZV_TRY(row.get<std::uint32_t>(2));
    auto valid = ZV_TRY(row.get<bool>(3));
    auto out_lap = ZV_TRY(row.get<bool>(4));
    auto in_lap = ZV_TRY(row.get<bool>(5));
    auto synced = ZV_TRY(row.get<std::int64_t>(6));
    auto state = ZV_TRY(lap_upload_state(row, 7));
    lap.id = std::move(id);
    lap.lap_number = number;
    lap.lap_time_ms = time;
    lap.is_valid = valid;
    lap.is_out_lap = out_lap;
    lap.is_in_lap = in_lap;
    // Only the value 1 sets this flag, while the state column calls any non-zero value uploaded.
    lap.is_synced = synced == 1;
    lap.upload_state = state;
    return lap;
}

}  // namespace

// SUM over no rows is NULL, which COALESCE turns into 0, so an owner without counters counts as
// zero sessions and not as a missing row.
Result<std::uint32_t> count_history_sessions(Connection& connection, bool pending_only,
                                             const std::optional<AccountScope>& scope) {
    // From the counters: the owner's row (signed out: every row of no owner) of kept sessions.
    const std::string sql =
        fmt::format("SELECT COALESCE(SUM({}), 0) FROM account_counters WHERE session_state = 0 AND {}",
                    pending_only ? "sessions_waiting" : "sessions_kept",
                    scope ? "owner_user_id = :owner AND owner_environment = :env AND owner_nulls = 0"
                          : "owner_nulls IN (1, 3)");
    return scoped_count(connection, sql, scope);
}

Result<std::vector<SessionRecord>> deleted_session_history(Connection& connection,
                                                           const std::optional<AccountScope>& scope,
                                                           const core::Clock& clock) {
    const std::string sql = fmt::format("SELECT {} FROM sessions WHERE is_synced = 2 AND {} ORDER BY started_at DESC",
                                        kFullSessionColumns, owner_scope_clause("sessions", scope));
    auto stmt = ZV_TRY(connection.prepare(sql));
    const auto params = account_scope_params(scope);
    ZV_TRY(stmt.bind_named(params));
    std::vector<SessionRecord> sessions;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) break;
        // The mapper reads the row the statement stands on and does not step it, so the step above
        // has to come first. It reads by position, which ties it to the order of
        // kFullSessionColumns.
        auto session = ZV_TRY(map_full_session_row(stmt, clock));
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<std::vector<LapHistoryRecord>> session_lap_history(Connection& connection, std::string_view session_id,
                                                          const std::optional<AccountScope>& scope) {
    // The CASE takes the first match, so stuck wins over parked: a lap with its error count at the
    // budget and a parked_until in the future is stuck. A lap parked until second 1000 is pending
    // again at second 1000, because the test is strictly greater; a NULL parked_until is pending
    // too. The EXISTS clause applies the owner condition through the session.
    const std::string sql = fmt::format(
        "SELECT id, lap_number,\n"
        "COALESCE(official_lap_time_ms, lap_time_ms) AS lap_time_ms,\n"
        "is_valid, is_out_lap, is_in_lap, is_synced,\n"
        "CASE WHEN is_synced <> 0 THEN NULL\n"
        "WHEN COALESCE(sync_error_count, 0) >= :max THEN 'stuck'\n"
        "WHEN parked_until > CAST(strftime('%s','now') AS INTEGER) THEN 'parked'\n"
        "ELSE 'pending' END\n"
        "FROM laps\n"
        "WHERE session_id = :session AND is_synced != 2 AND "
        "EXISTS (SELECT 1 FROM sessions s WHERE s.id = laps.session_id AND {})\n"
        "ORDER BY lap_number ASC",
        owner_scope_clause("s", scope));
    auto stmt = ZV_TRY(connection.prepare(sql));
    // The values are bound by name, so the owner parameters can come first although :max stands
    // earlier in the SQL.
    auto params = account_scope_params(scope);
    params.push_back({":session", std::string(session_id)});
    params.push_back({":max", std::int64_t{kLapErrorBudget}});
    ZV_TRY(stmt.bind_named(params));
    std::vector<LapHistoryRecord> laps;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) break;
        auto lap = ZV_TRY(lap_history_row(stmt));
        laps.push_back(std::move(lap));
    }
    return laps;
}

}  // namespace zv::storage
