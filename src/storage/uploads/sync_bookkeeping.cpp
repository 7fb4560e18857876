/*
 * Works out what waits for upload and what holds it up, and supplies the SQL conditions that
 * decide whether a lap or session may go now. The backlog starts from the sums in
 * account_counters; read_backlog then takes off the rows those sums cannot judge, because parking
 * ends with time and a session's readiness depends on its laps. The backlog functions all end in
 * read_backlog, so they follow the same rules. The remaining functions read or move
 * sessions.is_synced, where 0 waits, 1 is synced and 2 is removed in the cloud. A query that
 * embeds a condition text must bind the parameters it names.
 */
#include "storage/uploads/sync_bookkeeping.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/schema/schema_sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zv::storage {

namespace {

// The column is written as laps.parked_until, so this fits only queries that use the table under
// its own name, not under an alias. A lap parked until exactly now is free again;
// count_parked_laps asks for a strictly later time, so no lap is both.
const std::string& lap_not_parked_sql() {
    static const std::string text =
        fmt::format("(laps.parked_until IS NULL OR laps.parked_until <= {})", kUnixNowSql);
    return text;
}

// Meant for COUNT(*) texts, which give a row even when nothing matches; the no-row error covers a
// text that is not such an aggregate.
Result<std::uint32_t> count(Connection& connection, const std::string& sql, const std::vector<NamedParam>& params) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_named(params));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    return stmt.get<std::uint32_t>(0);
}

// Takes the list by value, so the additions go into a copy and the caller's own parameters stay as
// they were.
std::vector<NamedParam> with(std::vector<NamedParam> params, std::initializer_list<NamedParam> more) {
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

// The counters of the scope's rows (signed out: of every owner but the rows
// removed in the cloud) and the few waiting rows they cannot answer alone,
// read through the partial indexes of the rows in trouble: a history of any
// size costs the same as long as its failed uploads are few.
struct CountedBacklog {
    // Still includes the blocked and exhausted sessions, which read_backlog subtracts.
    std::int64_t sessions_waiting = 0;
    std::int64_t laps_ready = 0;  // waiting under the lap budget, parked or not
    std::int64_t laps_stuck = 0;
    std::int64_t laps_rejected = 0;
};

// SUM over no rows is NULL, so COALESCE makes an account without counter rows read as zeros
// instead of failing. Signed out, the text names neither :owner nor :env and adds up the counters
// of all owners.
Result<CountedBacklog> counted_backlog(Connection& connection, const std::optional<AccountScope>& scope) {
    const std::string sql =
        std::string("SELECT COALESCE(SUM(sessions_waiting), 0), COALESCE(SUM(laps_ready), 0), "
                    "COALESCE(SUM(laps_stuck), 0), COALESCE(SUM(laps_rejected), 0) FROM account_counters WHERE ") +
        (scope ? "owner_user_id = :owner AND owner_environment = :env AND owner_nulls = 0 AND session_state = 0"
               : "session_state <> 2");
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_named(account_scope_params(scope)));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    CountedBacklog out;
    out.sessions_waiting = ZV_TRY(stmt.get<std::int64_t>(0));
    out.laps_ready = ZV_TRY(stmt.get<std::int64_t>(1));
    out.laps_stuck = ZV_TRY(stmt.get<std::int64_t>(2));
    out.laps_rejected = ZV_TRY(stmt.get<std::int64_t>(3));
    return out;
}

// Narrows a count or a difference of counts. A negative value means the counters and the rows
// counted live disagree, and it is reported as an error: a plain cast would turn -1 into
// 4294967295 waiting rows.
Result<std::uint32_t> as_count(std::int64_t value) {
    if (value < 0 || value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::out_of_range,
                                                    "Count out of range: " + std::to_string(value)));
    }
    return static_cast<std::uint32_t>(value);
}

// `lap_scope_clause` asked per lap: signed out, its list of every session
// removed in the cloud would cost more than the few laps it filters here.
std::string lap_scope_per_lap(const std::optional<AccountScope>& scope) {
    if (scope) return lap_scope_clause(scope);
    // Looks up just the lap's own session by id; a lap without a session row passes.
    return "NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = laps.session_id AND s.is_synced = 2)";
}

// INDEXED BY makes preparing fail when the index is missing or unusable, and a partial index is
// usable only while the WHERE text implies the index's own condition, so the trouble macro must
// stay in the query. The macro is also part of the format string, where a brace would be taken as
// a placeholder. Laps at the error budget are left out because laps_ready does not contain them,
// and subtracting them would take off too much.
Result<std::uint32_t> count_parked_laps(Connection& connection, const std::optional<AccountScope>& scope) {
    const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM laps INDEXED BY idx_laps_upload_trouble WHERE " ZV_LAP_UPLOAD_TROUBLE
        " AND COALESCE(laps.sync_error_count, 0) < :max AND laps.parked_until > {} AND {}",
        kUnixNowSql, lap_scope_per_lap(scope));
    return count(connection, sql, with(account_scope_params(scope), {lap_budget_param()}));
}

// Waiting laps under the budget and not parked that carry another account's
// corner snapshot. The four ranges of the owner index are every owner and
// environment but the scope's (a snapshot has both or neither).
Result<std::uint32_t> count_laps_of_other_snapshots(Connection& connection, const AccountScope& scope) {
    // The ranges do not overlap, so UNION ALL counts no snapshot twice. For owner "b" in "prod", a
    // snapshot of "a" falls in the first, one of "c" in the second, one of "b" in "dev" in the
    // third, and one of "b" in "prod" in none. An unowned snapshot matches none, as a comparison
    // with NULL is not true. CROSS JOIN keeps SQLite reading the snapshots first. Parked laps are
    // excluded because read_backlog already subtracts them through count_parked_laps.
    const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM (SELECT lap_id FROM corner_snapshots WHERE owner_user_id < :owner "
        "UNION ALL SELECT lap_id FROM corner_snapshots WHERE owner_user_id > :owner "
        "UNION ALL SELECT lap_id FROM corner_snapshots WHERE owner_user_id = :owner AND environment < :env "
        "UNION ALL SELECT lap_id FROM corner_snapshots WHERE owner_user_id = :owner AND environment > :env) AS f "
        "CROSS JOIN laps ON laps.id = f.lap_id WHERE laps.is_synced = 0 AND COALESCE(laps.sync_error_count, 0) < :max "
        "AND {} AND {}",
        lap_not_parked_sql(), lap_scope_clause(scope));
    return count(connection, sql, with(account_scope_params(scope), {lap_budget_param()}));
}

// Waiting sessions that are blocked or exhausted: each has a lap in trouble or
// is at its own budget, so only those are read.
Result<std::uint32_t> count_sessions_not_ready(Connection& connection, const std::optional<AccountScope>& scope) {
    // UNION, unlike UNION ALL, drops duplicates: a session with three laps in trouble that is also
    // at its own budget is judged and counted once. The candidates are only a preselection; the
    // negated ready clause decides, so a session with one failed lap and one free lap is not
    // counted.
    const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM (SELECT session_id AS id FROM laps INDEXED BY idx_laps_upload_trouble WHERE "
        ZV_LAP_UPLOAD_TROUBLE " UNION SELECT id FROM sessions INDEXED BY idx_sessions_upload_trouble WHERE "
        ZV_SESSION_UPLOAD_TROUBLE ") AS t CROSS JOIN sessions ON sessions.id = t.id "
        "WHERE sessions.is_synced = 0 AND {} AND NOT ({})",
        account_scope_clause("sessions", scope), session_upload_ready_clause());
    return count(connection, sql, with(account_scope_params(scope), {lap_budget_param(), session_budget_param()}));
}

Result<SyncBacklogCounts> read_backlog(Connection& connection, const std::optional<AccountScope>& scope) {
    const auto counted = ZV_TRY(counted_backlog(connection, scope));
    const auto parked = ZV_TRY(count_parked_laps(connection, scope));
    // Signed out there is no account to compare a snapshot's owner with, so nothing is subtracted.
    std::uint32_t others = 0;
    if (scope) others = ZV_TRY(count_laps_of_other_snapshots(connection, *scope));
    const auto not_ready = ZV_TRY(count_sessions_not_ready(connection, scope));
    SyncBacklogCounts out;
    // With 7 waiting sessions of which 2 are not ready, 5 are pending. With 12 laps under the
    // budget, 3 parked and 1 carrying another account's snapshot, 8 are pending. The subtracted
    // sets must stay subsets of the counters and apart from each other, or the result is too low
    // or as_count refuses it.
    out.pending_sessions = ZV_TRY(as_count(counted.sessions_waiting - not_ready));
    out.pending_laps = ZV_TRY(as_count(counted.laps_ready - parked - others));
    out.stuck_laps = ZV_TRY(as_count(counted.laps_stuck));
    out.rejected_laps = ZV_TRY(as_count(counted.laps_rejected));
    out.parked_laps = parked;
    return out;
}

}  // namespace

// Changes here must be matched in read_backlog, which reaches the same set by subtraction. Signed
// out, the snapshot condition is left out because :owner and :env are not bound then.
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

// Without laps a session is never blocked, and it is ready until its own fifth failure. At 5
// failures it stays ready while a waiting lap has, say, 3 errors and is not parked. If that lap is
// parked and no other can go, the session is blocked. If its waiting laps are all at 10 errors,
// none is parked and the backend has not accepted the session, it may still go while its own count
// is below 5.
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

// Reads the whole backlog and keeps two numbers, so a failure in the stuck or rejected count fails
// this call too.
Result<PendingCounts> pending_upload_counts(Connection& connection) {
    auto scope = ZV_TRY(active_account_scope(connection));
    const auto backlog = ZV_TRY(read_backlog(connection, scope));
    return PendingCounts{backlog.pending_sessions, backlog.pending_laps};
}

// On failure the default answer also says that nothing waits, so callers must look at readable
// before the other two fields.
PendingUploads pending_upload_total(Connection& connection) {
    auto counts = pending_upload_counts(connection);
    if (!counts) {
        core::log::target("storage::sessions")
            ->error("[sync] could not read the pending counts: {}", counts.error().text());
        return PendingUploads{};
    }
    // Saturating: a wrapped sum could read as "nothing waits".
    const std::uint64_t sum = std::uint64_t{counts->sessions} + counts->laps;
    // For example, 4294967295 sessions and 1 lap would wrap to 0; the 64-bit sum is held at
    // 4294967295 instead.
    const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    return PendingUploads{true, total != 0, total};
}

Result<SyncBacklogCounts> sync_backlog_counts(Connection& connection, const std::optional<AccountScope>& scope) {
    return read_backlog(connection, scope);
}

Result<SyncBacklogCounts> active_account_sync_backlog(Connection& connection) {
    auto scope = ZV_TRY(active_account_scope(connection));
    return sync_backlog_counts(connection, scope);
}

// Does not look at corner snapshots, so it can be true for a lap that lap_upload_ready_clause
// refuses. An unknown session counts zero laps and gives false, not an error.
Result<bool> has_uploadable_laps(Connection& connection, std::string_view session_id) {
    static const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM laps WHERE session_id = ?1 AND is_synced = 0 AND COALESCE(sync_error_count, 0) < ?2 "
        "AND (parked_until IS NULL OR parked_until <= {})",
        kUnixNowSql);
    auto n = ZV_TRY(connection.query_value<std::int64_t>(sql, session_id, kLapErrorBudget));
    return n != 0;
}

// The guard keeps a session removed in the cloud at 2; a repeated call changes 0 rows.
Result<int> mark_session_synced(Connection& connection, std::string_view session_id) {
    return connection.execute("UPDATE sessions SET is_synced = 1 WHERE id = ?1 AND is_synced=0", session_id);
}

// States 1 and 2 both imply that the cloud had the session, even where cloud_seen was not set.
Result<bool> session_seen_by_cloud(Connection& connection, std::string_view session_id) {
    return connection.query_value<bool>(
        "SELECT COALESCE(cloud_seen, 0) = 1 OR is_synced IN (1, 2) FROM sessions WHERE id = ?1", session_id);
}

Result<std::int32_t> session_sync_state(Connection& connection, std::string_view session_id) {
    return connection.query_value<std::int32_t>("SELECT is_synced FROM sessions WHERE id = ?1", session_id);
}

// Not limited to one account: sessions of every owner are listed.
Result<std::vector<std::string>> synced_session_ids(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare("SELECT id FROM sessions WHERE is_synced = 1"));
    return read_text_column(stmt);
}

// DISTINCT is needed because the join gives one row per waiting lap. The parking test is spelled
// out since the table is aliased as l here, which lap_not_parked_sql does not fit.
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

// Without only_synced, a session removed in the cloud (2) goes back to 0 as well. The error count
// and retry time are left alone, so a requeued session can still be held back by them.
Result<int> requeue_session(Connection& connection, std::string_view session_id, bool only_synced) {
    if (only_synced) return connection.execute("UPDATE sessions SET is_synced = 0 WHERE id = ?1 AND is_synced = 1", session_id);
    return connection.execute("UPDATE sessions SET is_synced = 0 WHERE id = ?1", session_id);
}

}  // namespace zv::storage
