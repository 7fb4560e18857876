/*
 * Chooses what the next upload round may send and writes down how each attempt ended.
 * eligible_upload_sessions picks sessions, pending_upload_laps picks laps for given session ids,
 * and both build on the ready clauses that the backlog counts follow. Outcomes then change the
 * columns those clauses read: failures raise error counts and set a retry time, success clears
 * them, and a sent lap leaves the queue only if its stored row still equals what was uploaded.
 * Most writes guard on is_synced, so a row that was removed or already finished in the meantime
 * stays untouched.
 */
#include "storage/uploads/upload_phase_rows.hpp"

#include "core/try.hpp"
#include "storage/internal/id_list.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

// The state test makes a session removed in the cloud (2) count as not accepted, even if its flag
// is still 1.
constexpr std::string_view kSessionCloudAccepted =
    "SELECT COALESCE(cloud_accepted, 0) = 1 AND is_synced IN (0, 1) FROM sessions WHERE id = ?1";

// Clears the failures and the retry wait together, so earlier errors no longer delay the session.
// is_synced is left alone: reaching the cloud does not finish a session whose laps still wait.
constexpr std::string_view kSessionReachedCloud =
    "UPDATE sessions SET cloud_accepted = 1, cloud_seen = 1, cloud_restore_requested = 0, sync_error_count = 0, "
    "last_sync_error = NULL, sync_retry_after = NULL WHERE id = ?1 AND is_synced IN (0, 1)";

// Binds only generations with neither owner nor environment, so one bound to another account keeps
// its binding and its lap stays out of this account's uploads. Running it again changes nothing.
constexpr std::string_view kBindSessionCornerGenerations =
    "UPDATE corner_snapshots SET owner_user_id = ?1, environment = ?2 "
    "WHERE owner_user_id IS NULL AND environment IS NULL AND state <> 'invalidated' "
    "AND lap_id IN (SELECT id FROM laps WHERE session_id = ?3)";

constexpr std::string_view kSessionErrorCount = "SELECT COALESCE(sync_error_count, 0) FROM sessions WHERE id = ?1";

// RETURNING gives the count after the update. With 2 earlier errors, ?3 = 1 and ?4 = 60, the row
// holds 3, the next try is due 60 seconds from now, and 3 is returned.
constexpr std::string_view kRecordSessionFailure =
    "UPDATE sessions SET sync_error_count = COALESCE(sync_error_count, 0) + ?3, last_sync_error = ?2, "
    "sync_retry_after = CAST(strftime('%s','now') AS INTEGER) + ?4 WHERE id = ?1 "
    "RETURNING COALESCE(sync_error_count, 0)";

// Writes the full budget instead of adding one, so the lap fails the "below :max" test at once and
// is not offered again.
constexpr std::string_view kSetAsideLap =
    "UPDATE laps SET sync_error_count = ?1, last_sync_error = ?2, sync_rejected = NULL WHERE id = ?3 AND is_synced = 0";

// Guarded so that a lap changed, removed, re-sealed with a corner generation
// or removed with its session in the cloud since the re-read is not marked.
constexpr std::string_view kMarkLapSynced =
    "UPDATE laps SET is_synced=1 WHERE id=?1 AND is_synced=0 AND telemetry_blob=?2 AND session_id=?3 "
    "AND lap_number=?4 AND lap_time_ms=?5 AND NOT EXISTS(SELECT 1 FROM corner_snapshots c WHERE c.lap_id=laps.id) "
    "AND EXISTS(SELECT 1 FROM sessions s WHERE s.id=laps.session_id AND s.is_synced<>2)";

// The retry wait is tested here and not in session_upload_ready_clause, so a session sitting out
// its delay is not offered, yet the backlog does not deduct it for that. Sessions with the fewest
// errors come first, so a failing one cannot hold up the rest; among equals the latest start wins.
// julianday compares start times as numbers, and a start it cannot parse becomes NULL and sorts
// last.
std::string eligible_sessions_query(const std::optional<AccountScope>& scope) {
    return fmt::format(
        "SELECT {} FROM sessions WHERE is_synced = 0 AND {} AND {} "
        "AND (sync_retry_after IS NULL OR sync_retry_after <= {}) "
        "ORDER BY COALESCE(sync_error_count, 0) ASC, julianday(started_at) DESC, created_at DESC",
        kFullSessionColumns, account_scope_clause("sessions", scope), session_upload_ready_clause(), kUnixNowSql);
}

// The 18 columns of the upload lap query, in its order.
constexpr std::string_view kUploadLapColumns =
    "id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, fuel_used, telemetry_blob, "
    "summary, braking_zones, sector_times, tire_data, created_at, track_coverage_pct, official_lap_time_ms, "
    "sim_clean, chronology_json";

Result<Statement> prepared_with(Connection& connection, const std::string& sql, const std::vector<NamedParam>& params) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_named(params));
    return stmt;
}

}  // namespace

Result<std::vector<SessionUploadRecord>> eligible_upload_sessions(Connection& connection,
                                                                  const std::optional<AccountScope>& scope,
                                                                  const core::Clock& clock) {
    const std::string sql = eligible_sessions_query(scope);
    auto params = account_scope_params(scope);
    params.push_back(lap_budget_param());
    params.push_back(session_budget_param());
    auto stmt = ZV_TRY(prepared_with(connection, sql, params));
    std::vector<SessionUploadRecord> sessions;
    for (;;) {
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) break;
        // One row that cannot be mapped fails the whole call, unlike pending_upload_laps, which
        // keeps such a failure with its lap.
        auto record = ZV_TRY(map_session_upload_row(stmt, clock));
        sessions.push_back(std::move(record));
    }
    return sessions;
}

// A session that does not exist is answered as not accepted, not as an error.
Result<bool> session_cloud_accepted(Connection& connection, std::string_view session_id) {
    auto accepted = ZV_TRY(connection.query_optional<bool>(kSessionCloudAccepted, session_id));
    return accepted.value_or(false);
}

// Gives 0 when the session is missing or was removed in the cloud, otherwise 1.
Result<int> record_session_reached_cloud(Connection& connection, std::string_view session_id) {
    return connection.execute(kSessionReachedCloud, session_id);
}

Result<int> bind_session_corner_generations(Connection& connection, std::string_view session_id,
                                            const AccountScope& scope) {
    return connection.execute(kBindSessionCornerGenerations, scope.owner, scope.environment, session_id);
}

// A missing session reads as 0, the same as one without failures.
Result<std::int64_t> session_sync_error_count(Connection& connection, std::string_view session_id) {
    auto count = ZV_TRY(connection.query_optional<std::int64_t>(kSessionErrorCount, session_id));
    return count.value_or(0);
}

// Empty when no such session exists. With counted false the reason and the wait are still stored
// but the error budget is not used up.
Result<std::optional<std::int64_t>> record_session_sync_failure(Connection& connection, std::string_view session_id,
                                                                std::string_view reason, bool counted,
                                                                std::int64_t wait_seconds) {
    return connection.query_optional<std::int64_t>(kRecordSessionFailure, session_id, reason,
                                                   std::int64_t{counted ? 1 : 0}, wait_seconds);
}

Result<std::vector<PendingUploadLap>> pending_upload_laps(Connection& connection,
                                                          std::span<const std::string> session_ids,
                                                          const AccountScope& scope, std::uint32_t limit,
                                                          const core::Clock& clock) {
    std::vector<PendingUploadLap> laps;
    // Nothing can match here, so no query is prepared.
    if (session_ids.empty() || limit == 0) return laps;
    // The ids travel as one JSON array, so their number changes neither the text nor the count of
    // bound parameters. The limit covers all the sessions together: 50 with three sessions means
    // 50 laps in total. rowid settles equal creation times, which keeps the order repeatable.
    const std::string sql = fmt::format(
        "SELECT {} FROM laps WHERE {} AND laps.session_id IN (SELECT value FROM json_each(:ids)) "
        "ORDER BY COALESCE(sync_error_count, 0) ASC, created_at ASC, rowid ASC LIMIT :limit",
        kUploadLapColumns, lap_upload_ready_clause(scope));
    auto params = account_scope_params(scope);
    params.push_back(lap_budget_param());
    params.push_back({":ids", ids_json(session_ids)});
    params.push_back({":limit", std::int64_t{limit}});
    auto stmt = ZV_TRY(prepared_with(connection, sql, params));
    for (;;) {
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) break;
        // The id is read on its own and the mapping result is stored without being unwrapped, so a
        // lap with unreadable data does not end the list and can still be named to
        // set_aside_unreadable_lap.
        auto id = ZV_TRY(stmt.get<std::string>(0));
        laps.push_back({std::move(id), lap_from_row(stmt, clock)});
    }
    return laps;
}

Result<int> set_aside_unreadable_lap(Connection& connection, std::string_view lap_id, std::string_view reason) {
    return connection.execute(kSetAsideLap, std::int64_t{kLapErrorBudget}, reason, lap_id);
}

// Parked laps count here, unlike in has_uploadable_laps; laps at the error budget do not.
Result<bool> session_has_waiting_laps(Connection& connection, std::string_view session_id) {
    auto waiting = ZV_TRY(connection.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM laps WHERE session_id = ?1 AND is_synced = 0 "
        "AND COALESCE(sync_error_count, 0) < ?2)",
        session_id, std::int64_t{kLapErrorBudget}));
    return waiting;
}

// Ignores the budget: a session whose only lap was set aside has no waiting lap but still has an
// unsent one.
Result<bool> session_has_unsent_laps(Connection& connection, std::string_view session_id) {
    return connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM laps WHERE session_id = ?1 AND is_synced = 0)",
                                        session_id);
}

Result<LapMark> mark_uploaded_lap_synced(Connection& connection, const UploadLapRecord& uploaded,
                                         const SameUploadedLap& same, const core::Clock& clock) {
    // Immediate mode takes the write lock before the read, so no other connection can change the
    // lap between the comparison and the update.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    {
        auto stmt = ZV_TRY(connection.prepare(kUploadLapQuery));
        ZV_TRY(stmt.bind_all(uploaded.id));
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return LapMark::gone;
        auto stored = ZV_TRY(lap_from_row(stmt, clock));
        // The lap was edited after it was read for upload. Leaving it at is_synced = 0 keeps the
        // new content in the queue.
        if (!same(stored, uploaded)) return LapMark::changed;
    }
    // Zero rows change when the lap is already synced, has gained a corner snapshot, or belongs to
    // a session removed in the cloud. The comparison above does not test the last two, so the
    // statement has to.
    auto changed = ZV_TRY(connection.execute(kMarkLapSynced, uploaded.id, Blob{uploaded.telemetry_blob},
                                             uploaded.session_id, std::int64_t{uploaded.lap_number},
                                             std::int64_t{uploaded.lap_time_ms}));
    ZV_TRY(tx.commit());
    return changed == 1 ? LapMark::marked : LapMark::not_marked;
}

}  // namespace zv::storage
