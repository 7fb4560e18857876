/*
 * Drives the upload state of setup snapshots, from the queue to synced, deferred or terminally
 * failed. A caller takes due rows from the queue, records the object key once the object is
 * stored, and only then marks the row synced, since that update requires a key. A failed attempt
 * schedules a later retry, and a failed cleanup keeps the row queued as delete_pending until the
 * key can be cleared. Updates of a single snapshot match both id and owner, and report an error
 * when no row fits.
 */
#include "storage/uploads/setup_snapshot_sync.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

// Clears the retry time and the last error but leaves the error count, which is reset when the row
// is armed again. The queue takes only pending and delete_pending rows.
constexpr std::string_view kDefer =
    "UPDATE setup_snapshots SET sync_state = ?1, last_sync_error = NULL, next_retry_at = NULL, updated_at = ?2 "
    "WHERE id = ?3 AND owner_user_id = ?4";
// Starts the rows afresh: with a count of 0 and no retry time they are due at once.
constexpr std::string_view kRearmDeferred =
    "UPDATE setup_snapshots SET sync_state = 'pending', sync_error_count = 0, last_sync_error = NULL, "
    "next_retry_at = NULL, updated_at = ?1 WHERE owner_user_id = ?2 AND sync_state = 'deferred_client_outdated'";
// The attempt time and updated_at share ?2, so both carry the same instant. The object key, if
// there is one, stays on the row.
constexpr std::string_view kFailTerminal =
    "UPDATE setup_snapshots SET sync_state = 'failed_terminal', last_sync_error = ?1, last_sync_attempt_at = ?2, "
    "updated_at = ?2, next_retry_at = NULL WHERE id = ?3 AND owner_user_id = ?4";

// The queue and the single-row updates compare owner_user_id, so a row without an owner is out of
// their reach until this gives it one. The owner is taken over only when the snapshot's session is
// uploaded, belongs to the same user and is of the production environment.
constexpr std::string_view kSetupAdoptOwnerless =
    "UPDATE setup_snapshots SET owner_user_id = ?1, updated_at = ?2 "
    "WHERE (owner_user_id IS NULL OR owner_user_id = '') AND sync_state IN ('pending', 'delete_pending') "
    "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = setup_snapshots.session_id AND s.is_synced = 1 "
    "AND s.owner_user_id = ?1 AND s.owner_environment = 'production')";
// Safe to repeat with the same key: materialized_at keeps its first value through COALESCE. With
// "a" stored and "b" offered the condition matches no row, so a recorded key is not replaced. The
// sync state does not change here.
constexpr std::string_view kSetupRecordObjectKey =
    "UPDATE setup_snapshots SET raw_snapshot_object_key = ?1, materialized_at = COALESCE(materialized_at, ?2), "
    "last_sync_error = NULL, next_retry_at = NULL, updated_at = ?2 WHERE id = ?3 AND owner_user_id = ?4 "
    "AND (raw_snapshot_object_key IS NULL OR raw_snapshot_object_key = ?1)";
// The condition on the object key fixes the order of calls: before a key is recorded this changes
// no row and the caller gets the "no row" error.
constexpr std::string_view kSetupMarkSynced =
    "UPDATE setup_snapshots SET sync_state = 'synced', synced_at = ?1, last_sync_error = NULL, next_retry_at = NULL, "
    "updated_at = ?1 WHERE id = ?2 AND owner_user_id = ?3 AND raw_snapshot_object_key IS NOT NULL";
// Sets the state to pending whatever it was before, delete_pending included. A row with 2 errors
// goes to 3 and returns to the queue once the cutoff reaches its retry time.
constexpr std::string_view kSetupScheduleRetry =
    "UPDATE setup_snapshots SET sync_state = 'pending', sync_error_count = sync_error_count + 1, "
    "last_sync_error = ?1, last_sync_attempt_at = ?2, next_retry_at = ?3, updated_at = ?2 "
    "WHERE id = ?4 AND owner_user_id = ?5";
// Needs an object key, because without one there is no object left to clean up. The error count
// rises here as well, and the retry time holds the row back in the queue.
constexpr std::string_view kSetupCleanupPending =
    "UPDATE setup_snapshots SET sync_state = 'delete_pending', sync_error_count = sync_error_count + 1, "
    "last_sync_error = 'setup snapshot cleanup failed', last_sync_attempt_at = ?1, next_retry_at = ?2, "
    "updated_at = ?1 WHERE id = ?3 AND owner_user_id = ?4 AND raw_snapshot_object_key IS NOT NULL";
// Drops the key and its time together, then ends the row as failed_terminal, a state the queue
// does not select.
constexpr std::string_view kSetupCleared =
    "UPDATE setup_snapshots SET raw_snapshot_object_key = NULL, materialized_at = NULL, "
    "sync_state = 'failed_terminal', last_sync_error = ?1, last_sync_attempt_at = ?2, next_retry_at = NULL, "
    "updated_at = ?2 WHERE id = ?3 AND owner_user_id = ?4";

// The join and its conditions hold a snapshot back until its session is uploaded under the same
// owner and environment. The retry time is compared with the cutoff as stored, so both have to be
// written in the same text form. The id settles the order of rows with equal created_at, and the
// mapper below relies on the order of the selected columns.
constexpr std::string_view kUploadQueue =
    "SELECT ss.id, ss.session_id, ss.source_run_id, ss.sim, ss.channel, ss.raw_snapshot_gzip, ss.raw_snapshot_hash, "
    "ss.raw_snapshot_size_bytes, ss.raw_snapshot_object_key, ss.algorithm, ss.fingerprint_version, "
    "ss.fingerprint_sha256, ss.car_key, ss.variant_key, ss.value_space, ss.canonical_vector_json, ss.adapter_id, "
    "ss.adapter_version, ss.mapping_coverage, ss.mapping_diagnostics_json, ss.exact_eligible, ss.update_count, "
    "ss.is_potentially_mixed, ss.parse_status, ss.parse_error_code, ss.captured_at, ss.sync_state, "
    "ss.sync_error_count FROM setup_snapshots ss JOIN sessions s ON s.id = ss.session_id "
    "WHERE ss.owner_user_id = ?1 AND ss.sync_state IN ('pending', 'delete_pending') "
    "AND (ss.next_retry_at IS NULL OR ss.next_retry_at <= ?2) AND ss.raw_snapshot_gzip IS NOT NULL "
    "AND ss.raw_snapshot_hash IS NOT NULL AND ss.raw_snapshot_size_bytes IS NOT NULL AND s.is_synced = 1 "
    "AND s.owner_user_id = ?1 AND s.owner_environment = ?4 ORDER BY ss.created_at, ss.id LIMIT ?3";

// One row exactly, else "no row" (the id is the primary key, so never more).
Result<void> one_setup_snapshot_changed(Result<int> changed) {
    // A database error passes through unchanged; only a statement that ran is judged by its count.
    if (!changed) return std::unexpected(changed.error());
    // Zero covers an unknown id, a row of another owner and an unmet extra condition, such as a
    // missing object key. The caller cannot tell these apart.
    if (*changed != 1) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "No setup snapshot of this owner"));
    }
    return {};
}

}  // namespace

Result<void> set_setup_snapshot_deferred(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                         std::string_view state, const core::Clock& clock) {
    // The state is bound into the update as given, so it is checked before anything is written;
    // another value would put the row into a state this call is not meant to set.
    if (state != kSetupSnapshotDeferredState) {
        return std::unexpected(
            DatabaseError::other(OtherErrorKind::invalid_parameter, "invalid setup snapshot deferred state"));
    }
    return one_setup_snapshot_changed(connection.execute(kDefer, state, now_text(clock), id, owner_user_id));
}

Result<int> rearm_deferred_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                           const core::Clock& clock) {
    // Works on all deferred rows of the owner, so 0 is an ordinary result here and does not go
    // through the one-row check.
    return connection.execute(kRearmDeferred, now_text(clock), owner_user_id);
}

Result<void> mark_setup_snapshot_failed_terminal(Connection& connection, std::string_view id,
                                                 std::string_view owner_user_id, std::string_view error,
                                                 const core::Clock& clock) {
    return one_setup_snapshot_changed(connection.execute(kFailTerminal, error, now_text(clock), id, owner_user_id));
}

Result<void> adopt_ownerless_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                             std::string_view now) {
    // Finding nothing to adopt is normal, so the count is dropped and only a database error is
    // passed on.
    ZV_TRY(connection.execute(kSetupAdoptOwnerless, owner_user_id, now));
    return {};
}

Result<void> record_setup_snapshot_object_key(Connection& connection, std::string_view id,
                                              std::string_view owner_user_id, std::string_view object_key,
                                              std::string_view now) {
    // The "no row" error can also mean that the snapshot already holds a different key.
    return one_setup_snapshot_changed(connection.execute(kSetupRecordObjectKey, object_key, now, id, owner_user_id));
}

Result<void> mark_setup_snapshot_synced(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                        std::string_view now) {
    return one_setup_snapshot_changed(connection.execute(kSetupMarkSynced, now, id, owner_user_id));
}

Result<void> schedule_setup_snapshot_retry(Connection& connection, std::string_view id,
                                           std::string_view owner_user_id, std::string_view reason,
                                           std::string_view now, std::string_view retry_at) {
    return one_setup_snapshot_changed(
        connection.execute(kSetupScheduleRetry, reason, now, retry_at, id, owner_user_id));
}

Result<void> mark_setup_snapshot_cleanup_pending(Connection& connection, std::string_view id,
                                                 std::string_view owner_user_id, std::string_view now,
                                                 std::string_view retry_at) {
    // The reason text is fixed in the statement, so the caller supplies times only.
    return one_setup_snapshot_changed(connection.execute(kSetupCleanupPending, now, retry_at, id, owner_user_id));
}

Result<void> mark_setup_snapshot_cleared(Connection& connection, std::string_view id, std::string_view owner_user_id,
                                         std::string_view reason, std::string_view now) {
    return one_setup_snapshot_changed(connection.execute(kSetupCleared, reason, now, id, owner_user_id));
}

// Columns are read by position, 0 to 27, in the order of the queue's select list. A column added
// or moved there has to be changed here too, or values land in the wrong fields.
Result<QueuedSetupSnapshot> map_queued_setup_snapshot_row(const Statement& row) {
    QueuedSetupSnapshot s;
    RowReader r(row);
    r.read(0, s.id);
    r.read(1, s.session_id);
    r.read(2, s.source_run_id);
    r.read(3, s.sim);
    r.read(4, s.channel);
    r.read(5, s.raw_snapshot_gzip);
    r.read(6, s.raw_snapshot_hash);
    r.read(7, s.raw_snapshot_size_bytes);
    r.read(8, s.raw_snapshot_object_key);
    r.read(9, s.algorithm);
    r.read(10, s.fingerprint_version);
    r.read(11, s.fingerprint_sha256);
    r.read(12, s.car_key);
    r.read(13, s.variant_key);
    r.read(14, s.value_space);
    r.read(15, s.canonical_vector_json);
    r.read(16, s.adapter_id);
    r.read(17, s.adapter_version);
    r.read(18, s.mapping_coverage);
    r.read(19, s.mapping_diagnostics_json);
    r.read(20, s.exact_eligible);
    r.read(21, s.update_count);
    r.read(22, s.is_potentially_mixed);
    r.read(23, s.parse_status);
    r.read(24, s.parse_error_code);
    r.read(25, s.captured_at);
    r.read(26, s.sync_state);
    r.read(27, s.sync_error_count);
    if (r.error()) return std::unexpected(*r.error());
    return s;
}

Result<std::vector<QueuedSetupSnapshot>> queued_setup_snapshots(Connection& connection, std::string_view owner_user_id,
                                                                std::string_view environment,
                                                                std::string_view cutoff, std::int64_t limit) {
    auto stmt = ZV_TRY(connection.prepare(kUploadQueue));
    // The limit is ?3 and the environment ?4, which is not the order of this function's
    // parameters.
    ZV_TRY(stmt.bind_all(owner_user_id, cutoff, limit, environment));
    std::vector<QueuedSetupSnapshot> rows;
    while (true) {
        auto has_row = ZV_TRY(stmt.step());
        // The loop ends here or through an error. A row that does not map fails the whole call,
        // and the rows gathered so far are discarded.
        if (!has_row) return rows;
        auto mapped = ZV_TRY(map_queued_setup_snapshot_row(stmt));
        rows.push_back(std::move(mapped));
    }
}

}  // namespace zv::storage
