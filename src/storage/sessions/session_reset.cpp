/*
 * Finds, requeues and deletes the rows around sessions with plain SQL. A file can belong to a
 * session through its own session_id column or through a row in source_file_sessions, and the file
 * lookups consider both. The two file tables have the same shape for these purposes, so several
 * queries are formatted once per table. The functions that write open an immediate transaction,
 * run their statements in order and commit last, while ZV_TRY leaves early on the first error,
 * before the commit. The order carries meaning: links, laps and sessions are read by the
 * subqueries of other statements, so they are deleted after those.
 */
#include "storage/sessions/session_reset.hpp"

#include "core/try.hpp"
#include "storage/uploads/corner_snapshot_passes.hpp"
#include "storage/recordings/file_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zv::storage {

namespace {

// The two file tables with the kind their links carry.
struct FileTable {
    // Formatted into the SQL text, because a statement parameter can stand for a value but not for
    // a table name.
    std::string_view table;
    // Compared with file_kind in source_file_sessions. The link needs it beside file_id, as the id
    // alone does not tell which of the two tables it points into.
    std::string_view kind;
};
constexpr std::array<FileTable, 2> kSourceFileTables{{{"ibt_files", "ibt"}, {"lmu_files", "lmu"}}};

// Runs one statement with named parameters and returns how many rows it changed. An empty list
// skips the binding, which the statement that clears track_outlines relies on.
Result<std::uint32_t> run_counted(Connection& connection, std::string_view sql, std::span<const NamedParam> params) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    if (!params.empty()) ZV_TRY(stmt.bind_named(params));
    auto changed = ZV_TRY(stmt.run());
    return static_cast<std::uint32_t>(changed);
}

// The counterpart for numbered parameters: the arguments fill ?1, ?2 and so on in the order given,
// so they must follow the numbering in the text.
template <class... Args>
Result<std::uint32_t> execute_counted(Connection& connection, std::string_view sql, const Args&... args) {
    auto changed = ZV_TRY(connection.execute(sql, args...));
    return static_cast<std::uint32_t>(changed);
}

// Sessions a wipe may remove: the account's and those of no account.
constexpr std::string_view kWipedSessions =
    "(SELECT id FROM sessions WHERE owner_user_id IS NULL OR (owner_user_id = :owner AND owner_environment = :env))";
// Sessions of every other account on this PC, which a wipe keeps.
constexpr std::string_view kKeptSessions =
    "(SELECT id FROM sessions WHERE owner_user_id IS NOT NULL AND NOT (owner_user_id = :owner AND owner_environment = "
    ":env))";

}  // namespace

// UNION, unlike UNION ALL, drops equal rows, so a file that is tied to the session both directly
// and by a link is listed once. There is no ORDER BY, so callers cannot count on an order.
Result<std::vector<SessionSourceFile>> session_source_files(Connection& connection, std::string_view session_id) {
    auto stmt = ZV_TRY(connection.prepare(
        "SELECT 'ibt', file_path, file_size_bytes FROM ibt_files WHERE session_id = ?1 OR id IN "
        "(SELECT file_id FROM source_file_sessions WHERE file_kind = 'ibt' AND session_id = ?1) "
        "UNION SELECT 'lmu', file_path, file_size_bytes FROM lmu_files WHERE session_id = ?1 OR id IN "
        "(SELECT file_id FROM source_file_sessions WHERE file_kind = 'lmu' AND session_id = ?1)"));
    // One value is enough, since the same ?1 is repeated in all four conditions.
    ZV_TRY(stmt.bind_all(session_id));
    std::vector<SessionSourceFile> files;
    for (;;) {
        auto row = ZV_TRY(stmt.step());
        if (!row) break;
        auto kind = ZV_TRY(stmt.get<std::string>(0));
        auto path = ZV_TRY(stmt.get<std::string>(1));
        // The size column may be NULL, which stays an absent size and does not become zero.
        auto size = ZV_TRY(stmt.get<std::optional<std::int64_t>>(2));
        files.push_back({std::move(kind), std::move(path), size});
    }
    return files;
}

// Asks one table after the other and stops at the first hit. Both the error code and the marker
// inside the message must match, so a file refused under a different marker does not count.
// COALESCE turns a missing message into empty text before the comparison.
Result<bool> session_source_refused_as_too_large(Connection& connection, std::string_view session_id) {
    const std::string marker = lap_contract_marker();
    for (const FileTable& files : kSourceFileTables) {
        const std::string sql = fmt::format(
            "SELECT EXISTS(SELECT 1 FROM {} f WHERE f.error_code = 'LAP_TOO_LARGE' AND COALESCE(f.error_message, '') "
            "LIKE '%' || ?2 || '%' AND (f.session_id = ?1 OR f.id IN (SELECT file_id FROM source_file_sessions WHERE "
            "file_kind = '{}' AND session_id = ?1)))",
            files.table, files.kind);
        auto refused = ZV_TRY(connection.query_value<std::int64_t>(sql, session_id, marker));
        if (refused != 0) return true;
    }
    return false;
}

// Works in two stages: src collects the files of the session, then sib collects the sessions tied
// to those files. The session itself seeds sib, so its laps count even when it has no files. With
// 10 laps in A and 5 in B, which shares a file with A, the result is 15. The search goes one step
// only: a session that shares a different file with B, and none with A, is not counted.
Result<std::uint32_t> count_laps_sharing_sources(Connection& connection, std::string_view session_id) {
    auto count = ZV_TRY(connection.query_value<std::int64_t>(
        "WITH src(kind, id) AS ("
        "SELECT 'ibt', id FROM ibt_files WHERE session_id = ?1 "
        "UNION SELECT 'lmu', id FROM lmu_files WHERE session_id = ?1 "
        "UNION SELECT file_kind, file_id FROM source_file_sessions WHERE session_id = ?1), "
        "sib(id) AS ("
        "SELECT ?1 "
        "UNION SELECT f.session_id FROM ibt_files f JOIN src ON src.kind = 'ibt' AND src.id = f.id "
        "WHERE f.session_id IS NOT NULL "
        "UNION SELECT f.session_id FROM lmu_files f JOIN src ON src.kind = 'lmu' AND src.id = f.id "
        "WHERE f.session_id IS NOT NULL "
        "UNION SELECT l.session_id FROM source_file_sessions l JOIN src ON l.file_kind = src.kind AND l.file_id = src.id) "
        "SELECT COUNT(*) FROM laps WHERE session_id IN (SELECT id FROM sib)",
        session_id));
    return static_cast<std::uint32_t>(count);
}

// An unknown session id is not an error here: the statements match nothing and the counts stay
// zero.
Result<ReprocessedSessionReset> reset_reprocessed_session(Connection& connection, std::string_view session_id,
                                                          std::string_view now) {
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    // Files that reached the session only through a link follow it, so that
    // they are processed again with it.
    for (const FileTable& files : kSourceFileTables) {
        // This has to run before the links are deleted, since it finds the files through them. For
        // example, a file whose session_id is B but which is linked to A now points to A, and the
        // updates at the end pick it up. The NULL test is separate because NULL <> ?1 is not true
        // in SQL.
        const std::string sql = fmt::format(
            "UPDATE {} SET session_id = ?1 WHERE id IN (SELECT file_id FROM source_file_sessions WHERE file_kind = "
            "'{}' AND session_id = ?1) AND (session_id IS NULL OR session_id <> ?1)",
            files.table, files.kind);
        ZV_TRY(connection.execute(sql, session_id));
    }
    ReprocessedSessionReset counts;
    // What is derived from the session goes with it: left behind, programme
    // results would lose their session, and snapshots and race facts would
    // describe laps that no longer exist.
    ZV_TRY(connection.execute(
        "DELETE FROM corner_snapshots WHERE session_id = ?1 OR lap_id IN (SELECT id FROM laps WHERE session_id = ?1)",
        session_id));
    auto corners = ZV_TRY(execute_counted(connection, "DELETE FROM session_corners WHERE session_id = ?1", session_id));
    counts.corners_deleted = corners;
    counts.reports_deleted =
        ZV_TRY(execute_counted(connection, "DELETE FROM engineer_reports WHERE session_id = ?1", session_id));
    ZV_TRY(connection.execute("DELETE FROM program_results WHERE session_id = ?1", session_id));
    ZV_TRY(connection.execute("DELETE FROM setup_snapshots WHERE session_id = ?1", session_id));
    ZV_TRY(connection.execute("DELETE FROM session_race_facts WHERE session_id = ?1", session_id));
    // Laps go after the corner snapshots, whose delete also looks up snapshots by the lap ids of
    // this session.
    auto laps = ZV_TRY(execute_counted(connection, "DELETE FROM laps WHERE session_id = ?1", session_id));
    counts.laps_deleted = laps;
    ZV_TRY(connection.execute("DELETE FROM source_file_sessions WHERE session_id = ?1", session_id));
    auto sessions = ZV_TRY(execute_counted(connection, "DELETE FROM sessions WHERE id = ?1", session_id));
    counts.sessions_deleted = sessions;
    // The file updates match on the id of the session just deleted, so that id must still stand in
    // session_id at this point. Here ?1 is the time and ?2 the session, the reverse of what the
    // deletes above might suggest.
    auto ibt = ZV_TRY(
        execute_counted(connection,
                        "UPDATE ibt_files SET status = 'discovered', session_id = NULL, error_message = NULL, "
                        "error_code = NULL, updated_at = ?1 WHERE session_id = ?2",
                        now, session_id));
    counts.ibt_files_reset = ibt;
    auto lmu = ZV_TRY(
        execute_counted(connection,
                        "UPDATE lmu_files SET status = 'discovered', session_id = NULL, error_message = NULL, "
                        "error_code = NULL, processed_at = NULL, synced_at = NULL, updated_at = ?1 WHERE "
                        "session_id = ?2",
                        now, session_id));
    counts.lmu_files_reset = lmu;
    ZV_TRY(tx.commit());
    return counts;
}

// Each step pairs a statement with the counter it fills. The two lap updates do not overlap: the
// first takes uploaded laps and zeroes their error count, so the second, which needs a count above
// zero, passes them by. An uploaded lap with 2 errors adds to laps_reset only, a waiting lap with
// 3 errors to stranded_laps_freed only. Rows with is_synced 2 match neither.
Result<AccountResyncCounts> resync_account_rows(Connection& connection, const std::optional<AccountScope>& scope,
                                                std::string_view now) {
    // The clauses below are built from the same scope as these parameters; the two must stay in
    // step, or a named parameter would lack its value.
    const std::vector<NamedParam> params = account_scope_params(scope);
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    AccountResyncCounts counts;
    const std::pair<std::string, std::uint32_t*> steps[] = {
        {fmt::format("UPDATE sessions SET is_synced = 0 WHERE is_synced = 1 AND {}",
                     account_scope_clause("sessions", scope)),
         &counts.sessions_reset},
        {fmt::format("UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE is_synced = 1 "
                     "AND {}",
                     scoped_session_id_clause("laps.session_id", scope)),
         &counts.laps_reset},
        {fmt::format("UPDATE laps SET sync_error_count = 0, last_sync_error = NULL, parked_until = NULL WHERE "
                     "is_synced = 0 AND COALESCE(sync_error_count, 0) > 0 AND {}",
                     scoped_session_id_clause("laps.session_id", scope)),
         &counts.stranded_laps_freed},
        {fmt::format("UPDATE session_corners SET is_synced = 0 WHERE is_synced = 1 AND {}",
                     scoped_session_id_clause("session_corners.session_id", scope)),
         &counts.corners_reset},
        {fmt::format("UPDATE engineer_reports SET is_synced = 0 WHERE is_synced = 1 AND {}",
                     scoped_session_id_clause("engineer_reports.session_id", scope)),
         &counts.reports_reset},
        {fmt::format("UPDATE program_results SET is_synced = 0 WHERE is_synced = 1 AND {}",
                     scoped_session_id_clause("program_results.session_id", scope)),
         nullptr},
    };
    for (const auto& [sql, count] : steps) {
        auto changed = ZV_TRY(run_counted(connection, sql, params));
        // The programme results carry no counter, since the returned counts have no field for
        // them.
        if (count != nullptr) *count = changed;
    }
    // Runs after the lap updates and inside the same transaction, because it works on the laps
    // that are now waiting.
    auto kept = ZV_TRY(requeue_acked_corner_snapshots(connection, now));
    counts.snapshots_skipped = static_cast<std::uint32_t>(kept.size());
    ZV_TRY(tx.commit());
    return counts;
}

Result<AccountWipeCounts> wipe_account_data(Connection& connection, const AccountScope& scope, std::string_view now) {
    const std::vector<NamedParam> params = account_scope_params(scope);
    // The parameter lists differ so that each statement is bound with the names its own text uses.
    const std::vector<NamedParam> owner_only = {{":owner", scope.owner}};
    const std::vector<NamedParam> stamp = {{":now", std::string(now)}};
    std::vector<NamedParam> scoped_stamp = params;
    scoped_stamp.push_back(stamp.front());
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));

    AccountWipeCounts counts;
    std::uint32_t files_unlinked = 0;
    struct Step {
        std::string sql;
        std::vector<NamedParam> params;
        std::uint32_t* count;
    };
    std::vector<Step> steps;
    // Only queues the statement. Nothing touches the database until the loop at the end, which
    // runs the steps in the order they were added.
    const auto add = [&steps](std::string sql, std::vector<NamedParam> bound, std::uint32_t* count = nullptr) {
        steps.push_back({std::move(sql), bound, count});
    };
    // Files first, while the links still tell whose sessions they fed; a file
    // that fed another account's session keeps its state and link.
    for (const FileTable& files : kSourceFileTables) {
        // True for a file that neither points to a kept session nor is linked to one. A file
        // linked to both a wiped and a kept session therefore fails the test and is left alone.
        // The explicit NULL test is needed because NULL NOT IN a non-empty set is not true.
        const std::string not_kept = fmt::format(
            "(session_id IS NULL OR session_id NOT IN {1}) AND id NOT IN (SELECT file_id FROM source_file_sessions "
            "WHERE file_kind = '{0}' AND session_id IN {1})",
            files.kind, kKeptSessions);
        // Also takes files that belong to no session at all, as long as their status is in the
        // list.
        add(fmt::format("UPDATE {} SET status = 'discovered', session_id = NULL, error_message = NULL, error_code = "
                        "NULL, processed_at = NULL, synced_at = NULL, updated_at = :now WHERE status IN ('ready', "
                        "'processing', 'synced', 'syncing', 'sync_error') AND {}",
                        files.table, not_kept),
            scoped_stamp, &counts.files_reset);
        // Catches files in the remaining statuses: they lose the session but keep their status.
        // Those reset just above already have a NULL session_id and are not touched twice. A
        // separate counter keeps files_reset to files that went back to "discovered".
        add(fmt::format("UPDATE {} SET session_id = NULL, updated_at = :now WHERE session_id IS NOT NULL AND {}",
                        files.table, not_kept),
            scoped_stamp, &files_unlinked);
    }
    // Must come before the laps are deleted, as snapshots are also found by lap id.
    add(fmt::format("DELETE FROM corner_snapshots WHERE session_id IN {0} OR lap_id IN (SELECT id FROM laps WHERE "
                    "session_id IN {0})",
                    kWipedSessions),
        params);
    add(fmt::format("DELETE FROM setup_snapshots WHERE session_id IN {}", kWipedSessions), params);
    add(fmt::format("DELETE FROM session_race_facts WHERE session_id IN {}", kWipedSessions), params);
    add(fmt::format("DELETE FROM session_corners WHERE session_id IN {}", kWipedSessions), params,
        &counts.corners_deleted);
    add(fmt::format("DELETE FROM engineer_reports WHERE session_id IN {}", kWipedSessions), params,
        &counts.reports_deleted);
    // Results not yet linked to a session belong to the activation they were recorded under.
    add(fmt::format("DELETE FROM program_results WHERE session_id IN {} OR (session_id IS NULL AND live_session_id "
                    "NOT IN (SELECT live_session_id FROM program_activations WHERE owner_user_id IS NOT NULL AND NOT "
                    "(owner_user_id = :owner AND owner_environment = :env)))",
                    kWipedSessions),
        params);
    add("DELETE FROM program_activations WHERE owner_user_id IS NULL OR (owner_user_id = :owner AND "
        "owner_environment = :env)",
        params);
    add(fmt::format("DELETE FROM laps WHERE session_id IN {}", kWipedSessions), params, &counts.laps_deleted);
    add(fmt::format("DELETE FROM source_file_sessions WHERE session_id IN {}", kWipedSessions), params);
    // Comes after every delete that uses kWipedSessions, because that subquery reads this table.
    // Moved further up, it would leave the set empty and the later deletes would match nothing.
    add(fmt::format("DELETE FROM sessions WHERE id IN {}", kWipedSessions), params, &counts.sessions_deleted);
    // The outlines are cleared without an account filter, so the whole table is emptied.
    add("DELETE FROM track_outlines", {}, &counts.track_outlines_deleted);
    add("DELETE FROM r2_orphan_queue WHERE user_id = :owner", owner_only);
    add("DELETE FROM race_programmes WHERE owner_user_id = :owner AND environment = :env", params);
    add("DELETE FROM race_lists WHERE owner_user_id = :owner AND environment = :env", params);
    add("UPDATE ibt_settings SET installed_at = :now, updated_at = :now WHERE id = 1", stamp);
    add("UPDATE lmu_settings SET installed_at = :now, updated_at = :now WHERE id = 1", stamp);

    for (const Step& step : steps) {
        auto changed = ZV_TRY(run_counted(connection, step.sql, step.params));
        // Adds instead of assigning because both file tables share one counter: 3 ibt files and 2
        // lmu files give files_reset 5.
        if (step.count != nullptr) *step.count += changed;
    }
    ZV_TRY(tx.commit());
    return counts;
}

}  // namespace zv::storage
