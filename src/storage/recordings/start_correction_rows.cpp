/*
 * Holds the SQL for correcting stored session starts and for finding ibt files whose sessions lack
 * race facts. For the first, a caller can page through session and file pairs, correct a start,
 * store how far it got and finally mark the work done. For the second, it can list an account's
 * candidate files, look up the session of a file, read the stored facts and reset the session's
 * sync state. Each function runs one statement on the caller's connection, and the resume point
 * lives in the ibt_settings row with id 1.
 */
#include "storage/recordings/start_correction_rows.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

// Each way a file names its session is read in (session, path) order from
// its own index and cut at the limit, so a page costs its own rows whatever
// lies beyond it; the union of the two cut lists holds the page. CROSS JOIN
// keeps the link first in the loop, and the "+" keeps the indexes led by the
// file kind and by the sim (each matching nearly every row) out of the plan.
constexpr std::string_view kSessionSourcesPage =
    "SELECT id, file_path, started_at FROM ( "
    "SELECT * FROM (SELECT s.id, f.file_path, s.started_at FROM source_file_sessions l "
    "CROSS JOIN ibt_files f ON f.id = l.file_id CROSS JOIN sessions s ON s.id = l.session_id "
    "WHERE +l.file_kind = 'ibt' AND +s.sim = 'iracing' AND l.session_id >= ?1 "
    "AND (l.session_id, f.file_path) > (?1, ?2) ORDER BY l.session_id, f.file_path LIMIT ?3) "
    "UNION "
    "SELECT * FROM (SELECT s.id, f.file_path, s.started_at FROM ibt_files f CROSS JOIN sessions s ON s.id = f.session_id "
    "WHERE +s.sim = 'iracing' AND f.session_id >= ?1 "
    "AND (f.session_id, f.file_path) > (?1, ?2) ORDER BY f.session_id, f.file_path LIMIT ?3)) "
    "ORDER BY id, file_path LIMIT ?3";

// The old start in the condition makes this a compare and set: if the row's start changed since it
// was read, nothing is updated and the count is 0. Equal old and new texts also change nothing. A
// sync state of 2 is kept, while any other value, NULL included, becomes 0.
constexpr std::string_view kCorrectSessionStart =
    "UPDATE sessions SET started_at = ?3, is_synced = CASE WHEN is_synced = 2 THEN 2 ELSE 0 END "
    "WHERE id = ?1 AND sim = 'iracing' AND started_at = ?2 AND ?2 <> ?3";

constexpr std::string_view kMarkStartBackfillDone =
    "UPDATE ibt_settings SET start_backfill_done_at = ?1, start_backfill_cursor_id = NULL, "
    "start_backfill_cursor_path = NULL WHERE id = 1";

// COALESCE is needed because both columns are NULL once the work is marked done, and they are read
// into plain strings.
constexpr std::string_view kStoredCursor =
    "SELECT COALESCE(start_backfill_cursor_id, ''), COALESCE(start_backfill_cursor_path, '') "
    "FROM ibt_settings WHERE id = 1";
// Both parts are stored together, since a page resumes after the pair and not after the session id
// alone.
constexpr std::string_view kStoreCursor =
    "UPDATE ibt_settings SET start_backfill_cursor_id = ?1, start_backfill_cursor_path = ?2 WHERE id = 1";

// Both ways a file names its sessions, as (file, session) pairs.
#define ZV_IBT_FILE_LINKS                                                              \
    "SELECT file_id, session_id FROM source_file_sessions WHERE file_kind = 'ibt' " \
    "UNION SELECT id, session_id FROM ibt_files WHERE session_id IS NOT NULL"

// json_type is NULL only where the path is missing: a stored null grid
// source counts as present.
constexpr std::string_view kRaceFactsCandidates =
    "WITH links(file_id, session_id) AS (" ZV_IBT_FILE_LINKS ") "
    "SELECT f.id, f.file_path, MAX(s.started_at) AS newest FROM links k "
    "JOIN sessions s ON s.id = k.session_id "
    "JOIN ibt_files f ON f.id = k.file_id AND f.status = 'ready' "
    "LEFT JOIN session_race_facts r ON r.session_id = s.id "
    "WHERE s.owner_user_id = ?1 AND s.owner_environment = ?2 AND s.sim = 'iracing' AND s.is_synced IS NOT 2 "
    "AND instr(lower(s.session_type), 'race') > 0 "
    "AND json_type(r.facts_json, '$.positions.gridSource') IS NULL "
    "GROUP BY f.id, f.file_path ORDER BY newest DESC, f.id LIMIT ?3";

// The start is compared as exact text, so another spelling of the same instant does not match. A
// null ?5 accepts any subsession, the file must be linked to the session in one of the two ways,
// and the lowest rowid wins when several rows fit.
constexpr std::string_view kFindFileSession =
    "WITH links(file_id, session_id) AS (" ZV_IBT_FILE_LINKS ") "
    "SELECT s.id FROM sessions s WHERE s.track_name = ?1 AND s.car_name = ?2 AND s.session_type = ?3 "
    "AND s.started_at = ?4 AND (?5 IS NULL OR s.subsession_id = ?5) AND s.sim = ?6 "
    "AND s.owner_user_id = ?7 AND s.owner_environment = ?8 AND s.is_synced IS NOT 2 "
    "AND EXISTS (SELECT 1 FROM links k WHERE k.file_id = ?9 AND k.session_id = s.id) "
    "ORDER BY s.rowid LIMIT 1";

#undef ZV_IBT_FILE_LINKS

constexpr std::string_view kStoredRaceFacts = "SELECT facts_json FROM session_race_facts WHERE session_id = ?1";
// Only a state of 1 goes back to 0; a row in another state is left alone and the count is 0.
constexpr std::string_view kQueueUploadedSessionAgain = "UPDATE sessions SET is_synced = 0 WHERE id = ?1 AND is_synced = 1";

// Every row of a query of three text columns, each row as a record of three texts.
template <class Row, class... Args>
Result<std::vector<Row>> three_text_rows(Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(args...));
    std::vector<Row> rows;
    // A step without a row ends the loop. An error in a step or a column read drops the rows
    // gathered so far and is returned instead.
    while (true) {
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return rows;
        std::string first, second, third;
        RowReader r(stmt);
        r.read(0, first);
        r.read(1, second);
        r.read(2, third);
        if (r.error()) return std::unexpected(*r.error());
        // Row is filled by position, so its three members must stand in the order of the selected
        // columns.
        rows.push_back(Row{std::move(first), std::move(second), std::move(third)});
    }
}

}  // namespace

// Returns the pairs strictly after the cursor, so the last row of a page serves as the cursor of
// the next. With limit 2, if one kind of link yields A and B and the other B and C, the union
// drops the second B and the final cut leaves A and B; C comes on the next page.
Result<std::vector<IbtSessionSource>> list_ibt_session_sources_page(Connection& connection,
                                                                    std::string_view cursor_id,
                                                                    std::string_view cursor_path,
                                                                    std::uint32_t limit) {
    return three_text_rows<IbtSessionSource>(connection, kSessionSourcesPage, cursor_id, cursor_path,
                                             static_cast<std::int64_t>(limit));
}

Result<int> correct_session_start(Connection& connection, std::string_view session_id, std::string_view old_start,
                                  std::string_view new_start) {
    return connection.execute(kCorrectSessionStart, session_id, old_start, new_start);
}

Result<void> mark_start_backfill_done(Connection& connection, std::string_view time_text) {
    ZV_TRY(connection.execute(kMarkStartBackfillDone, time_text));
    return {};
}

Result<StartCorrectionCursor> stored_start_correction_cursor(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare(kStoredCursor));
    auto has_row = ZV_TRY(stmt.step());
    StartCorrectionCursor cursor;
    // A missing settings row is not an error; it gives a default-built cursor.
    if (!has_row) return cursor;
    RowReader r(stmt);
    r.read(0, cursor.session_id);
    r.read(1, cursor.file_path);
    if (r.error()) return std::unexpected(*r.error());
    return cursor;
}

Result<void> store_start_correction_cursor(Connection& connection, const StartCorrectionCursor& cursor) {
    ZV_TRY(connection.execute(kStoreCursor, cursor.session_id, cursor.file_path));
    return {};
}

// Grouping lists a file once even when several of its sessions qualify, placed by the newest of
// their starts.
Result<std::vector<RaceFactsCandidateFile>> race_facts_candidate_files(Connection& connection,
                                                                       const AccountScope& account,
                                                                       std::uint32_t limit) {
    return three_text_rows<RaceFactsCandidateFile>(connection, kRaceFactsCandidates, account.owner,
                                                   account.environment, static_cast<std::int64_t>(limit));
}

Result<std::optional<std::string>> find_file_session(Connection& connection, const StoredSessionIdentity& identity,
                                                     const AccountScope& account, std::string_view file_id) {
    return connection.query_optional<std::string>(kFindFileSession, identity.track_name, identity.car_name,
                                                  identity.session_type, identity.started_at, identity.subsession_id,
                                                  identity.sim, account.owner, account.environment, file_id);
}

Result<std::optional<std::string>> stored_race_facts(Connection& connection, std::string_view session_id) {
    return connection.query_optional<std::string>(kStoredRaceFacts, session_id);
}

Result<int> queue_uploaded_session_again(Connection& connection, std::string_view session_id) {
    return connection.execute(kQueueUploadedSessionAgain, session_id);
}

}  // namespace zv::storage
