/*
 * Moves rows back to is_synced 0, the waiting state, by three routes: from 2 for a session removed
 * in the cloud, from 1 for an uploaded session, and for laps stuck at 0 by clearing their error
 * count. Each route runs in a transaction of its own and commits as its last step, so a failure on
 * the way leaves the tables as they were. The state tested in each WHERE clause is what keeps the
 * routes apart. Corner snapshots are handled after the laps, because that step depends on the
 * state the laps have by then.
 */
#include "storage/uploads/requeue.hpp"

#include "core/try.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"
#include "storage/internal/id_list.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

constexpr std::string_view kFileSession = "SELECT session_id FROM ibt_files WHERE id = ?1";
constexpr std::string_view kSessionExists = "SELECT COUNT(*) > 0 FROM sessions WHERE id = ?1";
constexpr std::string_view kLapSession = "SELECT session_id FROM laps WHERE id = ?1";

constexpr std::string_view kRestoreLaps =
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = ?1 AND is_synced = 2";
// The session has to be registered again, so the acceptance flag is dropped along with the move to
// 0, and the request flag tells the next upload to ask for a restore.
constexpr std::string_view kRestoreSession =
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0, cloud_restore_requested = 1, sync_error_count = 0, "
    "last_sync_error = NULL, sync_retry_after = NULL WHERE id = ?1 AND is_synced = 2";
// This one has no is_synced condition: the laps may have been at 2 while the session itself was
// not, and its back-off would hold them up all the same.
constexpr std::string_view kClearSessionRetry = "UPDATE sessions SET sync_retry_after = NULL WHERE id = ?1";
constexpr std::string_view kRestoreCorners = "UPDATE session_corners SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreReports = "UPDATE engineer_reports SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreProgramResults =
    "UPDATE program_results SET is_synced=0 WHERE session_id=?1 AND is_synced=2";

// The condition on 1 doubles as the test whether there is anything to requeue, since the number of
// rows changed is 0 for a session in another state.
constexpr std::string_view kRequeueSession =
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0 WHERE id = ?1 AND is_synced = 1";
// The uploaded laps first, then those still waiting with failures; parking stays.
constexpr std::string_view kRequeueSessionRows[] = {
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL "
    "WHERE session_id = ?1 AND is_synced = 0 AND COALESCE(sync_error_count, 0) > 0",
    "UPDATE session_corners SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE engineer_reports SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE program_results SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
};

// The ids travel as one JSON array in a single parameter, so the statement text does not depend on
// how many there are.
constexpr std::string_view kStuckLapsAmongIds = " AND laps.session_id IN (SELECT value FROM json_each(:ids))";
constexpr std::string_view kStuckSessionsAmongIds = " AND sessions.id IN (SELECT value FROM json_each(:ids))";

// Turns a failed read into an empty T, so the caller cannot tell an error from a missing row. That
// fits lookups where both mean "none".
template <class T>
T or_nullopt_on_error(Result<T> value) {
    return value ? std::move(*value) : T{};
}

Result<std::uint32_t> changed_rows(Connection& connection, std::string_view sql, std::string_view session_id) {
    auto changed = ZV_TRY(connection.execute(sql, session_id));
    return static_cast<std::uint32_t>(changed);
}

}  // namespace

std::optional<std::string> ibt_file_session(Connection& connection, std::string_view file_id) {
    // Two levels of optional: the outer one is empty when the file has no row or the read fails,
    // the inner one when the row's session_id is NULL. Both end the lookup.
    const auto linked =
        or_nullopt_on_error(connection.query_optional<std::optional<std::string>>(kFileSession, file_id));
    if (!linked || !*linked) return std::nullopt;
    const std::string& id = **linked;
    auto exists = connection.query_value<bool>(kSessionExists, id);
    // A failed check ends with none. It must not fall through to the lap lookup, which would treat
    // a possibly valid session id as a lap id.
    if (!exists) return std::nullopt;
    if (*exists) return id;
    // No session has this id, so it is tried as a lap id and the lap's own session is returned;
    // that session is not checked for existence.
    const auto of_lap = or_nullopt_on_error(connection.query_optional<std::string>(kLapSession, id));
    return of_lap;
}

Result<SessionResyncRestore> restore_session_for_resync(Connection& connection, std::string_view session_id,
                                                        std::string_view now) {
    // Immediate mode takes the write lock at the start, so no other connection can write between
    // the reading of the marks and the updates that follow.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    // Taken before the updates, so that the corner restore further down receives the marks as they
    // stood before a row moved.
    auto marks = ZV_TRY(collect_session_deletion_marks(connection, session_id));

    SessionResyncRestore restore;
    auto laps = ZV_TRY(changed_rows(connection, kRestoreLaps, session_id));
    restore.laps_restored = laps;
    auto session = ZV_TRY(changed_rows(connection, kRestoreSession, session_id));
    restore.sessions_restored = session;
    // Restored laps upload at once, whatever back-off the session had.
    if (restore.laps_restored > 0) ZV_TRY(connection.execute(kClearSessionRetry, session_id));
    ZV_TRY(connection.execute(kRestoreCorners, session_id));
    ZV_TRY(connection.execute(kRestoreReports, session_id));
    ZV_TRY(connection.execute(kRestoreProgramResults, session_id));

    // Runs after the laps have gone back to 0 and inside the same transaction, so a failure here
    // undoes the lap and session updates as well.
    auto snapshots = ZV_TRY(restore_deleted_corner_snapshots(connection, session_id, now, marks));
    restore.snapshots = std::move(snapshots);
    ZV_TRY(tx.commit());
    return restore;
}

Result<bool> requeue_session_upload(Connection& connection, std::string_view session_id) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    // Moving the session first means one that was not uploaded leaves every row as it was.
    auto moved = ZV_TRY(connection.execute(kRequeueSession, session_id));
    // No row has changed at this point; the commit merely ends the transaction.
    if (moved == 0) {
        ZV_TRY(tx.commit());
        return false;
    }
    // The lap statements come before the corner requeue, which picks its laps by is_synced 0.
    for (const std::string_view sql : kRequeueSessionRows) ZV_TRY(connection.execute(sql, session_id));
    // Last, the acknowledged corner generations of the laps now waiting become
    // pending again; a lap it cannot re-seal stays as uploaded.
    ZV_TRY(requeue_acked_corner_snapshots(connection, now_text()));
    ZV_TRY(tx.commit());
    return true;
}

Result<std::uint32_t> reset_stuck_lap_uploads(Connection& connection,
                                              const std::optional<std::vector<std::string>>& ids,
                                              const std::optional<AccountScope>& scope) {
    // An empty list and an absent one are opposites: empty selects nothing, absent means no
    // narrowing. The early return also avoids opening a transaction.
    if (ids && ids->empty()) return 0U;
    std::vector<NamedParam> params = account_scope_params(scope);
    if (ids) params.push_back({":ids", ids_json(*ids)});

    auto tx = ZV_TRY(Transaction::begin(connection));
    // A lap of a session removed in the cloud never uploads again, so it is not reset.
    const std::string laps_sql = fmt::format(
        "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL, parked_until = NULL WHERE is_synced = 0 AND "
        "COALESCE(sync_error_count, 0) >= :max AND sync_rejected IS NULL AND {} AND laps.session_id NOT IN "
        "(SELECT id FROM sessions WHERE is_synced = 2){}",
        scoped_session_id_clause("laps.session_id", scope), ids ? kStuckLapsAmongIds : "");
    // The lap statement gets its own copy, because :max occurs there and not in the session
    // statement, which is bound from the shared list.
    std::vector<NamedParam> lap_params = params;
    lap_params.push_back({":max", std::int64_t{kLapErrorBudget}});
    auto laps = ZV_TRY(connection.prepare(laps_sql));
    ZV_TRY(laps.bind_named(lap_params));
    auto reset = ZV_TRY(laps.run());
    // The sessions are picked by holding a lap at 0, not by holding one that was just reset. An
    // uploaded session in scope with a waiting lap below the budget therefore moves too, but only
    // in a call that reset at least one lap.
    if (reset > 0) {
        const std::string sessions_sql = fmt::format(
            "UPDATE sessions SET is_synced = 0 WHERE is_synced = 1 AND {}{} AND sessions.id IN "
            "(SELECT DISTINCT session_id FROM laps WHERE is_synced = 0)",
            account_scope_clause("sessions", scope), ids ? kStuckSessionsAmongIds : "");
        auto sessions = ZV_TRY(connection.prepare(sessions_sql));
        ZV_TRY(sessions.bind_named(params));
        ZV_TRY(sessions.run());
    }
    ZV_TRY(tx.commit());
    // Counts laps; the sessions moved along with them are not reported.
    return static_cast<std::uint32_t>(reset);
}

}  // namespace zv::storage
