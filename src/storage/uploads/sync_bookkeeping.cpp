#include "storage/uploads/sync_bookkeeping.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zv::storage {

namespace {

const std::string& lap_not_parked_sql() {
    static const std::string text =
        fmt::format("(laps.parked_until IS NULL OR laps.parked_until <= {})", kUnixNowSql);
    return text;
}

Result<std::uint32_t> count(Connection& connection, const std::string& sql, const std::vector<NamedParam>& params) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_named(params));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    return stmt.get<std::uint32_t>(0);
}

std::vector<NamedParam> with(std::vector<NamedParam> params, std::initializer_list<NamedParam> more) {
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

Result<std::uint32_t> count_pending_sessions(Connection& connection, const std::optional<AccountScope>& scope) {
    const std::string sql = fmt::format("SELECT COUNT(*) FROM sessions WHERE is_synced = 0 AND {} AND {}",
                                        session_upload_ready_clause(), account_scope_clause("sessions", scope));
    return count(connection, sql, with(account_scope_params(scope), {lap_budget_param(), session_budget_param()}));
}

Result<std::uint32_t> count_pending_laps(Connection& connection, const std::optional<AccountScope>& scope) {
    const std::string sql = "SELECT COUNT(*) FROM laps WHERE " + lap_upload_ready_clause(scope);
    return count(connection, sql, with(account_scope_params(scope), {lap_budget_param()}));
}

}  // namespace

std::string lap_upload_ready_clause(const std::optional<AccountScope>& scope) {
    std::string clause = "laps.is_synced = 0 AND COALESCE(laps.sync_error_count, 0) < :max AND " +
                         lap_not_parked_sql() + " AND " + lap_scope_clause(scope);
    if (scope) {
        // A lap carrying another account's corner snapshot is not this account's to upload.
        clause +=
            " AND NOT EXISTS (SELECT 1 FROM corner_snapshots c WHERE c.lap_id = laps.id AND "
            "((c.owner_user_id IS NOT NULL AND c.owner_user_id <> :owner) OR "
            "(c.environment IS NOT NULL AND c.environment <> :env)))";
    }
    return clause;
}

std::string session_upload_ready_clause() {
    static const std::string text = fmt::format(
        // blocked: laps wait, none of them can go now, and either the backend
        // already holds the session or a waiting lap is parked
        "NOT (EXISTS (SELECT 1 FROM laps l WHERE l.session_id = sessions.id AND l.is_synced = 0) "
        "AND NOT EXISTS (SELECT 1 FROM laps l WHERE l.session_id = sessions.id AND l.is_synced = 0 "
        "AND COALESCE(l.sync_error_count, 0) < :max AND (l.parked_until IS NULL OR l.parked_until <= {0})) "
        "AND (COALESCE(sessions.cloud_accepted, 0) = 1 OR EXISTS (SELECT 1 FROM laps l "
        "WHERE l.session_id = sessions.id AND l.is_synced = 0 AND l.parked_until > {0}))) "
        // exhausted: the session used its budget and no waiting lap has any left
        "AND NOT (COALESCE(sessions.sync_error_count, 0) >= :smax AND NOT EXISTS (SELECT 1 FROM laps l "
        "WHERE l.session_id = sessions.id AND l.is_synced = 0 AND COALESCE(l.sync_error_count, 0) < :max))",
        kUnixNowSql);
    return text;
}

NamedParam lap_budget_param() { return {":max", std::int64_t{kLapErrorBudget}}; }
NamedParam session_budget_param() { return {":smax", std::int64_t{kSessionErrorBudget}}; }

Result<PendingCounts> pending_upload_counts(Connection& connection) {
    auto scope = ZV_TRY(active_account_scope(connection));
    auto sessions = ZV_TRY(count_pending_sessions(connection, scope));
    auto laps = ZV_TRY(count_pending_laps(connection, scope));
    return PendingCounts{sessions, laps};
}

PendingUploads pending_upload_total(Connection& connection) {
    auto counts = pending_upload_counts(connection);
    if (!counts) {
        core::log::target("storage::sessions")
            ->error("[sync] could not read the pending counts: {}", counts.error().text());
        return PendingUploads{};
    }
    // Saturating: a wrapped sum could read as "nothing waits".
    const std::uint64_t sum = std::uint64_t{counts->sessions} + counts->laps;
    const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    return PendingUploads{true, total != 0, total};
}

Result<SyncBacklogCounts> sync_backlog_counts(Connection& connection, const std::optional<AccountScope>& scope) {
    SyncBacklogCounts out;
    auto sessions = ZV_TRY(count_pending_sessions(connection, scope));
    out.pending_sessions = sessions;
    auto laps = ZV_TRY(count_pending_laps(connection, scope));
    out.pending_laps = laps;

    const auto params = with(account_scope_params(scope), {lap_budget_param()});
    const std::string lap_scope = lap_scope_clause(scope);
    auto stuck = ZV_TRY(
        count(connection,
              "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) >= :max AND " +
                  lap_scope,
              params));
    out.stuck_laps = stuck;
    auto rejected = ZV_TRY(
        count(connection,
              "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) >= :max "
              "AND sync_rejected IS NOT NULL AND " +
                  lap_scope,
              params));
    out.rejected_laps = rejected;
    auto parked = ZV_TRY(
        count(connection,
              "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) < :max AND NOT " +
                  lap_not_parked_sql() + " AND " + lap_scope,
              params));
    out.parked_laps = parked;
    return out;
}

Result<SyncBacklogCounts> active_account_sync_backlog(Connection& connection) {
    auto scope = ZV_TRY(active_account_scope(connection));
    return sync_backlog_counts(connection, scope);
}

Result<bool> has_uploadable_laps(Connection& connection, std::string_view session_id) {
    static const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM laps WHERE session_id = ?1 AND is_synced = 0 AND COALESCE(sync_error_count, 0) < ?2 "
        "AND (parked_until IS NULL OR parked_until <= {})",
        kUnixNowSql);
    auto n = ZV_TRY(connection.query_value<std::int64_t>(sql, session_id, kLapErrorBudget));
    return n != 0;
}

Result<int> mark_session_synced(Connection& connection, std::string_view session_id) {
    return connection.execute("UPDATE sessions SET is_synced = 1 WHERE id = ?1 AND is_synced=0", session_id);
}

Result<bool> session_seen_by_cloud(Connection& connection, std::string_view session_id) {
    return connection.query_value<bool>(
        "SELECT COALESCE(cloud_seen, 0) = 1 OR is_synced IN (1, 2) FROM sessions WHERE id = ?1", session_id);
}

Result<std::int32_t> session_sync_state(Connection& connection, std::string_view session_id) {
    return connection.query_value<std::int32_t>("SELECT is_synced FROM sessions WHERE id = ?1", session_id);
}

Result<std::vector<std::string>> synced_session_ids(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare("SELECT id FROM sessions WHERE is_synced = 1"));
    return read_text_column(stmt);
}

Result<std::vector<std::string>> synced_sessions_with_pending_laps(Connection& connection,
                                                                   const AccountScope& account,
                                                                   std::int64_t max_errors) {
    const std::string sql =
        "SELECT DISTINCT s.id\n"
        "FROM sessions s\n"
        "INNER JOIN laps l ON l.session_id = s.id\n"
        "AND l.is_synced = 0\n"
        "AND COALESCE(l.sync_error_count, 0) < :max\n"
        "AND (l.parked_until IS NULL OR l.parked_until <= CAST(strftime('%s','now') AS INTEGER))\n"
        "WHERE s.is_synced = 1 AND " +
        account_scope_clause("s", account);
    auto stmt = ZV_TRY(connection.prepare(sql));
    std::vector<NamedParam> params = account_scope_params(account);
    params.push_back(NamedParam{":max", max_errors});
    ZV_TRY(stmt.bind_named(params));
    return read_text_column(stmt);
}

Result<int> requeue_session(Connection& connection, std::string_view session_id, bool only_synced) {
    if (only_synced) return connection.execute("UPDATE sessions SET is_synced = 0 WHERE id = ?1 AND is_synced = 1", session_id);
    return connection.execute("UPDATE sessions SET is_synced = 0 WHERE id = ?1", session_id);
}

}  // namespace zv::storage
