/*
 * Marks sessions and laps as deleted by updating their rows in place, and keeps two kinds of notes
 * in last_sync_error for work that is still open. A session is marked and noted before its cloud
 * delete, and the note is cleared on confirmation. A lap whose cloud copy has gone is noted first
 * and marked later, when its account's laps are swept. The notes are recognised by their exact
 * text together with is_synced, so the order of marking and noting matters.
 */
#include "storage/sessions/deletion_marks.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/sessions/session_totals.hpp"

#include <string>
#include <vector>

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
// The parameters are the other way round from the statements above: ?1 is the time and ?2 the
// session.
constexpr std::string_view kMarkSessionFiles[] = {
    "UPDATE ibt_files SET status = 'deleted_from_cloud', updated_at = ?1 WHERE session_id = ?2",
    "UPDATE lmu_files SET status = 'deleted_from_cloud', updated_at = ?1 WHERE session_id = ?2",
};

constexpr std::string_view kMarkLapCorners = "UPDATE session_corners SET is_synced = 2 WHERE lap_id = ?1";
constexpr std::string_view kMarkLap = "UPDATE laps SET is_synced = 2 WHERE id = ?1";
constexpr std::string_view kSessionOfLap = "SELECT session_id FROM laps WHERE id = ?1";

// Matches only a session that is already marked, so it has to run after the marks; before them it
// would change nothing.
constexpr std::string_view kNoteUnconfirmed =
    "UPDATE sessions SET last_sync_error = ?2 WHERE id = ?1 AND is_synced = 2";
// Compares the text, so a different sync error on the session is left alone.
constexpr std::string_view kClearUnconfirmed =
    "UPDATE sessions SET last_sync_error = NULL WHERE id = ?1 AND last_sync_error = ?2";
constexpr std::string_view kIsUnconfirmed =
    "SELECT EXISTS (SELECT 1 FROM sessions WHERE id = ?1 AND is_synced = 2 AND last_sync_error = ?2)";
// Restricted to is_synced 1, so marking the lap later also retires the note: the row keeps its
// text, but the queries below no longer match it.
constexpr std::string_view kNoteLapGone = "UPDATE laps SET last_sync_error = ?2 WHERE id = ?1 AND is_synced = 1";
constexpr std::string_view kIsLapGone =
    "SELECT EXISTS (SELECT 1 FROM laps WHERE id = ?1 AND is_synced = 1 AND last_sync_error = ?2)";
// The owner is tested on the session, since the lap is reached through it; laps noted under
// another account stay for that account's sweep.
constexpr std::string_view kAccountLapsGone =
    "SELECT l.id FROM laps l JOIN sessions s ON s.id = l.session_id WHERE l.is_synced = 1 AND l.last_sync_error = ?1 "
    "AND s.owner_user_id = ?2 AND s.owner_environment = ?3 ORDER BY l.id";

// OR IGNORE turns a conflict with a queued row into zero inserted rows instead of an error.
constexpr std::string_view kQueueOrphan =
    "INSERT OR IGNORE INTO r2_orphan_queue (r2_key, user_id, reason) VALUES (?1, ?2, ?3)";

}  // namespace

Result<void> mark_session_removed_in_cloud(Connection& connection, std::string_view session_id,
                                           const core::Clock& clock) {
    // Taken once, before the first update, so both file tables get the same time.
    const std::string now = now_text(clock);
    for (const std::string_view sql : kMarkSessionRows) ZV_TRY(connection.execute(sql, session_id));
    for (const std::string_view sql : kMarkSessionFiles) ZV_TRY(connection.execute(sql, now, session_id));
    return {};
}

// A failure in the marks returns before the commit, so none of them is kept.
Result<void> tombstone_session(Connection& connection, std::string_view session_id, const core::Clock& clock) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    ZV_TRY(mark_session_removed_in_cloud(connection, session_id, clock));
    return tx.commit();
}

Result<void> tombstone_lap(Connection& connection, std::string_view lap_id) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    ZV_TRY(connection.execute(kMarkLapCorners, lap_id));
    ZV_TRY(connection.execute(kMarkLap, lap_id));
    // The lap row still exists after marking, so its session can be looked up here. The recount
    // comes after the mark because totals leave out marked laps; run earlier, it would still count
    // this one.
    auto session = ZV_TRY(connection.query_optional<std::string>(kSessionOfLap, lap_id));
    if (session) ZV_TRY(recount_session_totals(connection, *session));
    return tx.commit();
}

Result<void> tombstone_session_before_cloud_delete(Connection& connection, std::string_view session_id,
                                                   const core::Clock& clock) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    ZV_TRY(mark_session_removed_in_cloud(connection, session_id, clock));
    // The note shares the transaction with the marks, so no session is left marked for a pending
    // cloud delete without the note that lets it be sent again.
    ZV_TRY(connection.execute(kNoteUnconfirmed, session_id, kCloudDeleteUnconfirmed));
    return tx.commit();
}

Result<void> confirm_session_cloud_delete(Connection& connection, std::string_view session_id) {
    // Changes only the note; the session stays marked as deleted.
    ZV_TRY(connection.execute(kClearUnconfirmed, session_id, kCloudDeleteUnconfirmed));
    return {};
}

Result<bool> session_cloud_delete_unconfirmed(Connection& connection, std::string_view session_id) {
    return connection.query_value<bool>(kIsUnconfirmed, session_id, kCloudDeleteUnconfirmed);
}

Result<void> note_lap_gone_from_cloud(Connection& connection, std::string_view lap_id) {
    ZV_TRY(connection.execute(kNoteLapGone, lap_id, kLapGoneFromCloud));
    return {};
}

Result<bool> lap_gone_from_cloud(Connection& connection, std::string_view lap_id) {
    return connection.query_value<bool>(kIsLapGone, lap_id, kLapGoneFromCloud);
}

Result<std::optional<std::string>> stored_lap_session_id(Connection& connection, std::string_view lap_id) {
    return connection.query_optional<std::string>("SELECT session_id FROM laps WHERE id = ?1", lap_id);
}

Result<std::int64_t> stored_lap_sync_state(Connection& connection, std::string_view lap_id) {
    return connection.query_value<std::int64_t>("SELECT is_synced FROM laps WHERE id = ?1", lap_id);
}

Result<std::uint32_t> mark_laps_gone_from_cloud(Connection& connection, const AccountScope& account) {
    auto stmt = ZV_TRY(connection.prepare(kAccountLapsGone));
    ZV_TRY(stmt.bind_all(kLapGoneFromCloud, account.owner, account.environment));
    // The ids are collected before the first lap is marked, because marking changes is_synced,
    // which this query filters on.
    auto ids = ZV_TRY(read_text_column(stmt));
    std::uint32_t marked = 0;
    for (const std::string& id : ids) {
        // Each lap commits by itself. If the third of five fails, the first two stay marked, the
        // error is returned in place of a count, and a later call finds only the remaining three.
        ZV_TRY(tombstone_lap(connection, id));
        ++marked;
    }
    return marked;
}

Result<int> enqueue_r2_orphan(Connection& connection, std::string_view object_key, std::string_view user_id,
                              std::string_view reason) {
    return connection.execute(kQueueOrphan, object_key, user_id, reason);
}

}  // namespace zv::storage
