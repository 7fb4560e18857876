/*
 * Tells whose a stored session is, finds the session behind a telemetry file row, and moves a
 * session removed in the cloud (is_synced 2) back to waiting for upload (0). The two lookups only
 * read; the restore runs its updates in one transaction and hands the numbers of changed rows
 * back. Each UPDATE that sets is_synced filters on 2 itself, so rows in another state stay as they
 * are and a repeat finds none left to move.
 */
#include "storage/requeue.hpp"

#include "storage/internal/row_reader.hpp"
#include "storage/internal/try.hpp"

namespace zv::storage {

namespace {

constexpr std::string_view kSessionOwner = "SELECT owner_user_id, owner_environment FROM sessions WHERE id = ?1";

constexpr std::string_view kFileSession = "SELECT session_id FROM ibt_files WHERE id = ?1";
constexpr std::string_view kSessionExists = "SELECT COUNT(*) > 0 FROM sessions WHERE id = ?1";
constexpr std::string_view kLapSession = "SELECT session_id FROM laps WHERE id = ?1";

constexpr std::string_view kRestoreLaps =
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = ?1 AND is_synced = 2";
constexpr std::string_view kRestoreSession =
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0, cloud_restore_requested = 1, sync_error_count = 0, "
    "last_sync_error = NULL, sync_retry_after = NULL WHERE id = ?1 AND is_synced = 2";
constexpr std::string_view kClearSessionRetry = "UPDATE sessions SET sync_retry_after = NULL WHERE id = ?1";
constexpr std::string_view kRestoreCorners = "UPDATE session_corners SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreReports = "UPDATE engineer_reports SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreProgramResults =
    "UPDATE program_results SET is_synced=0 WHERE session_id=?1 AND is_synced=2";

// A failed read turns into an empty T, so to ibt_file_session it looks the same as a missing row.
template <class T>
T or_nullopt_on_error(Result<T> value) {
    return value ? std::move(*value) : T{};
}

Result<std::uint32_t> changed_rows(Connection& connection, std::string_view sql, std::string_view session_id) {
    auto changed = connection.execute(sql, session_id);
    if (!changed) return std::unexpected(changed.error());
    return static_cast<std::uint32_t>(*changed);
}

}  // namespace

Result<SessionOwnership> session_owner(Connection& connection, std::string_view session_id,
                                       const AccountScope& scope) {
    auto stmt = connection.prepare(kSessionOwner);
    if (!stmt) return std::unexpected(stmt.error());
    ZV_STORAGE_TRY(stmt->bind_all(session_id));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return SessionOwnership::not_found;
    std::optional<std::string> owner;
    std::optional<std::string> environment;
    RowReader r(*stmt);
    r.read(0, owner);
    r.read(1, environment);
    if (r.error()) return std::unexpected(*r.error());
    if (!owner || !environment) return SessionOwnership::not_adopted;
    if (*owner == scope.owner && *environment == scope.environment) return SessionOwnership::mine;
    return SessionOwnership::other_account;
}

std::optional<std::string> ibt_file_session(Connection& connection, std::string_view file_id) {
    const auto linked =
        or_nullopt_on_error(connection.query_optional<std::optional<std::string>>(kFileSession, file_id));
    // The outer optional is empty without a file row or after a failed read, the inner one when
    // the row's session_id is NULL.
    if (!linked || !*linked) return std::nullopt;
    const std::string& id = **linked;
    auto exists = connection.query_value<bool>(kSessionExists, id);
    // A failed check ends the search: only a session shown to be missing lets the id be tried as a
    // lap id.
    if (!exists) return std::nullopt;
    if (*exists) return id;
    const auto of_lap = or_nullopt_on_error(connection.query_optional<std::string>(kLapSession, id));
    return of_lap;
}

Result<SessionResyncRestore> restore_session_for_resync(Connection& connection, std::string_view session_id,
                                                        std::string_view now) {
    auto tx = Transaction::begin(connection, Transaction::Mode::immediate);
    if (!tx) return std::unexpected(tx.error());
    // Collected before the updates below, which overwrite the value 2, and used after them by
    // restore_deleted_corner_snapshots.
    auto marks = collect_session_deletion_marks(connection, session_id);
    if (!marks) return std::unexpected(marks.error());

    SessionResyncRestore restore;
    auto laps = changed_rows(connection, kRestoreLaps, session_id);
    if (!laps) return std::unexpected(laps.error());
    restore.laps_restored = *laps;
    // The session and its laps can be in different states. With the session at 1 and three laps at
    // 2, this changes 0 rows while laps_restored is 3, so the retry time that kRestoreSession
    // would have cleared needs the separate statement below.
    auto session = changed_rows(connection, kRestoreSession, session_id);
    if (!session) return std::unexpected(session.error());
    restore.sessions_restored = *session;
    // Restored laps upload at once, whatever back-off the session had.
    if (restore.laps_restored > 0) ZV_STORAGE_TRY(connection.execute(kClearSessionRetry, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreCorners, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreReports, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreProgramResults, session_id));

    auto snapshots = restore_deleted_corner_snapshots(connection, session_id, now, *marks);
    if (!snapshots) return std::unexpected(snapshots.error());
    restore.snapshots = std::move(*snapshots);
    // The counts are returned only after the commit has succeeded, so a caller never gets numbers
    // from a restore that did not take effect.
    ZV_STORAGE_TRY(tx->commit());
    return restore;
}

}  // namespace zv::storage
