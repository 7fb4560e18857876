/*
 * Records removals by marking rows instead of deleting them: sessions, laps and their dependent
 * rows get is_synced = 2. mark_session_removed_in_cloud issues its updates without a transaction
 * and is meant to run within one, as tombstone_session does. The two tombstone functions begin
 * their own, so they cannot be called while another is open on the connection.
 */
#include "storage/deletion_marks.hpp"

#include "storage/internal/try.hpp"
#include "storage/session_totals.hpp"

namespace zv::storage {

namespace {

// Children before the session, so a failure part-way leaves no session
// marked whose rows would still upload.
constexpr std::string_view kMarkSessionRows[] = {
    "UPDATE session_corners SET is_synced = 2 WHERE session_id = ?1",
    "UPDATE engineer_reports SET is_synced = 2 WHERE session_id = ?1",
    "UPDATE program_results SET is_synced = 2 WHERE session_id = ?1",
    "UPDATE laps SET is_synced = 2 WHERE session_id = ?1",
    "UPDATE sessions SET is_synced = 2, cloud_accepted = 0 WHERE id = ?1",
};
// The parameter order differs from the list above: ?1 is the time and ?2 the session.
constexpr std::string_view kMarkSessionFiles[] = {
    "UPDATE ibt_files SET status = 'deleted_from_cloud', updated_at = ?1 WHERE session_id = ?2",
    "UPDATE lmu_files SET status = 'deleted_from_cloud', updated_at = ?1 WHERE session_id = ?2",
};

constexpr std::string_view kMarkLapCorners = "UPDATE session_corners SET is_synced = 2 WHERE lap_id = ?1";
constexpr std::string_view kMarkLap = "UPDATE laps SET is_synced = 2 WHERE id = ?1";
constexpr std::string_view kSessionOfLap = "SELECT session_id FROM laps WHERE id = ?1";

// A row that would break a uniqueness rule of the table is skipped without an error.
constexpr std::string_view kQueueOrphan =
    "INSERT OR IGNORE INTO r2_orphan_queue (r2_key, user_id, reason) VALUES (?1, ?2, ?3)";

}  // namespace

// Stops at the first failing update and leaves the earlier ones applied, so the caller's
// transaction has to undo them. An unknown session id changes no rows and still succeeds.
Result<void> mark_session_removed_in_cloud(Connection& connection, std::string_view session_id,
                                           const core::Clock& clock) {
    // Taken once, so both file tables carry the same time.
    const std::string now = now_text(clock);
    for (const std::string_view sql : kMarkSessionRows) ZV_STORAGE_TRY(connection.execute(sql, session_id));
    for (const std::string_view sql : kMarkSessionFiles) ZV_STORAGE_TRY(connection.execute(sql, now, session_id));
    return {};
}

Result<void> tombstone_session(Connection& connection, std::string_view session_id, const core::Clock& clock) {
    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());
    // An error returns from here with `tx` uncommitted, and its destructor rolls back the marks.
    ZV_STORAGE_TRY(mark_session_removed_in_cloud(connection, session_id, clock));
    return tx->commit();
}

Result<void> tombstone_lap(Connection& connection, std::string_view lap_id) {
    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());
    ZV_STORAGE_TRY(connection.execute(kMarkLapCorners, lap_id));
    ZV_STORAGE_TRY(connection.execute(kMarkLap, lap_id));
    // The lap row still exists after marking, so its session can be read from it. For an unknown
    // lap the updates change nothing, the lookup is empty, the recount is skipped and the commit
    // succeeds.
    auto session = connection.query_optional<std::string>(kSessionOfLap, lap_id);
    if (!session) return std::unexpected(session.error());
    if (*session) ZV_STORAGE_TRY(recount_session_totals(connection, **session));
    return tx->commit();
}

// Returns 1 when the key was queued and 0 when the insert was ignored.
Result<int> enqueue_r2_orphan(Connection& connection, std::string_view object_key, std::string_view user_id,
                              std::string_view reason) {
    return connection.execute(kQueueOrphan, object_key, user_id, reason);
}

}  // namespace zv::storage
