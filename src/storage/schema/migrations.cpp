#include "storage/internal/migrations.hpp"

#include "core/try.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_catalog.hpp"
#include "storage/schema/schema_sql.hpp"
#include "storage/internal/schema_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zv::storage {

namespace {

using catalog::column_names;
using catalog::index_exists;
using catalog::table_exists;

// ---- the operations every step is made of ----

enum class ObjectKind { table, index };

// Executes `create` unless the catalogue already has a `kind` named `name`.
Result<void> create_if_missing(Connection& c, ObjectKind kind, std::string_view name, std::string_view create) {
    // Only the name is looked up. A table or index that exists with another definition is left as
    // it is, so a changed definition needs a step of its own, such as a rebuild.
    auto exists = ZV_TRY(kind == ObjectKind::table ? table_exists(c, name) : index_exists(c, name));
    if (exists) return {};
    return c.execute_batch(create);
}

Result<void> create_table_if_missing(Connection& c, std::string_view table, std::string_view create) {
    return create_if_missing(c, ObjectKind::table, table, create);
}

Result<void> create_index_if_missing(Connection& c, std::string_view index, std::string_view create) {
    return create_if_missing(c, ObjectKind::index, index, create);
}

// The name must be the one the SQL text creates: the lookup uses `name`, the creation uses
// `create`. If they differed, the lookup would miss the object and the creation would be attempted
// again on a file that has it.
struct SchemaObject {
    std::string_view name;
    std::string_view create;
};

// Objects are made in list order and the first failure ends the list; the transaction around the
// step then never reaches its commit.
Result<void> create_all_if_missing(Connection& c, ObjectKind kind, std::initializer_list<SchemaObject> objects) {
    for (const auto& o : objects) ZV_TRY(create_if_missing(c, kind, o.name, o.create));
    return {};
}

Result<void> create_tables_if_missing(Connection& c, std::initializer_list<SchemaObject> tables) {
    return create_all_if_missing(c, ObjectKind::table, tables);
}

Result<void> create_indexes_if_missing(Connection& c, std::initializer_list<SchemaObject> indexes) {
    return create_all_if_missing(c, ObjectKind::index, indexes);
}

// True when the column was added by this call.
Result<bool> add_column_if_missing(Connection& c, std::string_view table, std::string_view column,
                                   std::string_view declaration) {
    auto names = ZV_TRY(column_names(c, table));
    // binary_search relies on column_names returning its names sorted. In an unsorted list an
    // existing column could be missed, and the ALTER TABLE would then fail on the duplicate name.
    if (std::binary_search(names.begin(), names.end(), column)) return false;
    // The three texts are pasted into the statement, as SQLite takes no bound parameters for
    // names, so they must be fixed strings of the program. A NOT NULL declaration also needs a
    // default other than NULL, or SQLite refuses the new column.
    ZV_TRY(c.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)));
    return true;
}

Result<void> add_columns(Connection& c, std::string_view table,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> columns) {
    // Whether a column was new is dropped here; a step that needs to know calls
    // add_column_if_missing itself, as step_5 does.
    for (const auto& [column, declaration] : columns) ZV_TRY(add_column_if_missing(c, table, column, declaration));
    return {};
}

// Rebuilds a table from a new definition, keeping every row: the way to
// change a CHECK constraint in SQLite.
Result<void> rebuild_table(Connection& c, std::string_view table, std::string_view temporary_name,
                           const std::string& create_temporary, std::string_view columns) {
    // For setup_snapshots this creates setup_snapshots_v15, copies the rows, drops setup_snapshots
    // and renames the copy to the old name. The same column list names both sides of the copy, so
    // column order may differ, but a column left out of the list loses its values. DROP TABLE also
    // removes the table's indexes, so the caller has to create them again.
    return c.execute_batch(fmt::format("{};\nINSERT INTO {} ({}) SELECT {} FROM {};\nDROP TABLE {};\nALTER TABLE {} RENAME TO {};",
                                       create_temporary, temporary_name, columns, columns, table, table,
                                       temporary_name, table));
}

// ---- data changes of some steps ----

constexpr std::string_view kNoValidLapsCode = R"(
UPDATE ibt_files SET error_code = 'NO_VALID_LAPS' WHERE status = 'parse_error' AND error_message = 'No valid laps found';
UPDATE lmu_files SET error_code = 'NO_VALID_LAPS' WHERE status = 'parse_error' AND error_message = 'No valid laps found';
)";

// Which sessions each file produced, from the three places older versions
// kept it: the file row, the laps, and file rows that named a lap id.
constexpr std::string_view kLinkBackfill = R"(
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'ibt', f.id, f.session_id FROM ibt_files f
  WHERE f.session_id IS NOT NULL AND f.session_id <> '' AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = f.session_id);
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'lmu', f.id, f.session_id FROM lmu_files f
  WHERE f.session_id IS NOT NULL AND f.session_id <> '' AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = f.session_id);
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'ibt', l.ibt_file_id, l.session_id FROM laps l
  WHERE l.ibt_file_id IS NOT NULL
    AND EXISTS (SELECT 1 FROM ibt_files f WHERE f.id = l.ibt_file_id)
    AND NOT EXISTS (SELECT 1 FROM lmu_files f WHERE f.id = l.ibt_file_id)
    AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = l.session_id);
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'lmu', l.ibt_file_id, l.session_id FROM laps l
  WHERE l.ibt_file_id IS NOT NULL
    AND EXISTS (SELECT 1 FROM lmu_files f WHERE f.id = l.ibt_file_id)
    AND NOT EXISTS (SELECT 1 FROM ibt_files f WHERE f.id = l.ibt_file_id)
    AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = l.session_id);
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'ibt', f.id, l.session_id FROM ibt_files f JOIN laps l ON l.id = f.session_id
  WHERE f.session_id IS NOT NULL AND f.session_id <> ''
    AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = f.session_id)
    AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = l.session_id);
INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id)
  SELECT 'lmu', f.id, l.session_id FROM lmu_files f JOIN laps l ON l.id = f.session_id
  WHERE f.session_id IS NOT NULL AND f.session_id <> ''
    AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = f.session_id)
    AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = l.session_id);
)";

// Upload states of files moved to the sessions; files keep only processing states.
constexpr std::string_view kFileStatusReset = R"(
UPDATE ibt_files SET status = 'ready', updated_at = datetime('now'),
  error_message = CASE WHEN status = 'sync_error' THEN NULL ELSE error_message END,
  error_code = CASE WHEN status = 'sync_error' THEN NULL ELSE error_code END
WHERE status IN ('syncing', 'synced', 'sync_error');
UPDATE lmu_files SET status = 'ready', updated_at = datetime('now'),
  error_message = CASE WHEN status = 'sync_error' THEN NULL ELSE error_message END,
  error_code = CASE WHEN status = 'sync_error' THEN NULL ELSE error_code END
WHERE status IN ('syncing', 'synced', 'sync_error');
)";

// An upload state of 1 or 2 on the session or on one of its laps, or an acked corner snapshot, is
// taken as proof that the cloud has seen the session. For example, a session still at 0 with one
// lap at 1 gets cloud_seen 1. NULL counts as 0, and rows already at 1 are skipped, so a second run
// touches only what is still unmarked.
constexpr std::string_view kCloudSeenBackfill = R"(
UPDATE sessions SET cloud_seen = 1
WHERE COALESCE(cloud_seen, 0) = 0
  AND (is_synced IN (1, 2)
       OR EXISTS (SELECT 1 FROM laps l WHERE l.session_id = sessions.id AND l.is_synced IN (1, 2))
       OR EXISTS (SELECT 1 FROM corner_snapshots c WHERE c.session_id = sessions.id AND c.state = 'acked'));
)";

// A session without an owner takes the owner of its corner snapshots when
// they name exactly one account.
constexpr std::string_view kOwnerFromCornerSnapshots = R"(
UPDATE sessions SET
  owner_user_id = (SELECT c.owner_user_id FROM corner_snapshots c
                   WHERE c.session_id = sessions.id AND c.owner_user_id IS NOT NULL LIMIT 1),
  owner_environment = (SELECT c.environment FROM corner_snapshots c
                       WHERE c.session_id = sessions.id AND c.owner_user_id IS NOT NULL LIMIT 1)
WHERE owner_user_id IS NULL
  AND (SELECT COUNT(DISTINCT c.owner_user_id || char(31) || COALESCE(c.environment, ''))
       FROM corner_snapshots c WHERE c.session_id = sessions.id AND c.owner_user_id IS NOT NULL) = 1;
)";

// One report per stint key survives: the uploaded one if any, carrying the
// newest text. Times are compared as instants (julianday), not as texts: rows
// written by different versions mix "YYYY-MM-DD HH:MM:SS" and RFC 3339, whose
// byte order disagrees with their time order.
constexpr std::string_view kReportDedupe = R"(
DROP TABLE IF EXISTS temp.v23_report_dedupe;
CREATE TEMP TABLE v23_report_dedupe (
  stint_key TEXT PRIMARY KEY,
  keeper_id TEXT NOT NULL,
  newest_id TEXT NOT NULL,
  tombstoned INTEGER NOT NULL
);
WITH keyed AS (
  SELECT id, is_synced, updated_at,
         session_id || char(31) || stint_number || char(31) || COALESCE(personality, 'balanced') || char(31)
           || COALESCE(model_used, '') AS stint_key
  FROM engineer_reports
)
INSERT INTO temp.v23_report_dedupe (stint_key, keeper_id, newest_id, tombstoned)
SELECT g.stint_key,
  (SELECT k.id FROM keyed k WHERE k.stint_key = g.stint_key
   ORDER BY CASE k.is_synced WHEN 1 THEN 0 WHEN 0 THEN 1 ELSE 2 END,
            julianday(k.updated_at) DESC NULLS LAST, k.updated_at DESC, k.id DESC LIMIT 1),
  (SELECT k.id FROM keyed k WHERE k.stint_key = g.stint_key
   ORDER BY julianday(k.updated_at) DESC NULLS LAST, k.updated_at DESC, k.id DESC LIMIT 1),
  (SELECT MAX(k.is_synced IS 2) FROM keyed k WHERE k.stint_key = g.stint_key)
FROM (SELECT stint_key FROM keyed GROUP BY stint_key HAVING COUNT(*) > 1) g;
UPDATE engineer_reports SET
  phase = (SELECT n.phase FROM temp.v23_report_dedupe d JOIN engineer_reports n ON n.id = d.newest_id
           WHERE d.keeper_id = engineer_reports.id),
  report_text = (SELECT n.report_text FROM temp.v23_report_dedupe d JOIN engineer_reports n ON n.id = d.newest_id
                 WHERE d.keeper_id = engineer_reports.id),
  report_summary = (SELECT n.report_summary FROM temp.v23_report_dedupe d JOIN engineer_reports n ON n.id = d.newest_id
                    WHERE d.keeper_id = engineer_reports.id),
  metrics_json = (SELECT n.metrics_json FROM temp.v23_report_dedupe d JOIN engineer_reports n ON n.id = d.newest_id
                  WHERE d.keeper_id = engineer_reports.id),
  updated_at = (SELECT n.updated_at FROM temp.v23_report_dedupe d JOIN engineer_reports n ON n.id = d.newest_id
                WHERE d.keeper_id = engineer_reports.id),
  is_synced = (SELECT CASE WHEN d.tombstoned THEN 2
                           WHEN d.keeper_id = d.newest_id THEN engineer_reports.is_synced
                           ELSE 0 END
               FROM temp.v23_report_dedupe d WHERE d.keeper_id = engineer_reports.id)
WHERE id IN (SELECT keeper_id FROM temp.v23_report_dedupe);
DELETE FROM engineer_reports
WHERE session_id || char(31) || stint_number || char(31) || COALESCE(personality, 'balanced') || char(31)
        || COALESCE(model_used, '') IN (SELECT stint_key FROM temp.v23_report_dedupe)
  AND id NOT IN (SELECT keeper_id FROM temp.v23_report_dedupe);
DROP TABLE temp.v23_report_dedupe;
)";

// Gives setup snapshots that had failed for good a fresh start, with no errors counted and no
// retry time to wait for. The match is on the exact error text: a row that failed with another
// text, or with none, stays failed_terminal.
constexpr std::string_view kSetupSnapshotRearm = R"(
UPDATE setup_snapshots SET sync_state = 'pending', sync_error_count = 0, last_sync_error = NULL, next_retry_at = NULL
WHERE sync_state = 'failed_terminal'
  AND last_sync_error IN ('setup snapshot service not ready', 'local setup snapshot database error',
                          'setup snapshot terminal rejection');
)";

// Marks an uploaded session with a complete owner as accepted if its account is beyond doubt.
// Either the whole database names a single owner and environment pair (UNION folds equal pairs
// from both tables into one), or the session has a corner snapshot of the same pair. With pairs
// (a, x) and (b, x) present the count is 2, so each session then needs such a snapshot of its own.
constexpr std::string_view kCloudAcceptanceBackfill = R"(
UPDATE sessions SET cloud_accepted = 1
WHERE COALESCE(cloud_accepted, 0) = 0 AND is_synced = 1
  AND owner_user_id IS NOT NULL AND owner_environment IS NOT NULL
  AND ((SELECT COUNT(*) FROM (
          SELECT owner_user_id, owner_environment FROM sessions WHERE owner_user_id IS NOT NULL
          UNION
          SELECT owner_user_id, COALESCE(environment, '') FROM corner_snapshots WHERE owner_user_id IS NOT NULL)) = 1
       OR EXISTS (SELECT 1 FROM corner_snapshots c
                  WHERE c.session_id = sessions.id AND c.owner_user_id = sessions.owner_user_id
                    AND c.environment = sessions.owner_environment));
)";

// Carries the one session link an activation row could hold over to the table that links sessions
// by row. Links to sessions that no longer exist are left behind, and so are activations of
// another origin or link state.
constexpr std::string_view kActivationSessionsCopy = R"(
INSERT OR IGNORE INTO program_activation_sessions (live_session_id, session_id, link_state, link_updated_at)
SELECT a.live_session_id, a.session_id, a.link_state, a.link_updated_at FROM program_activations a
WHERE a.origin = 'preparation' AND a.session_id IS NOT NULL AND a.link_state IN ('pending', 'applied', 'conflict')
  AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = a.session_id);
)";

// Results held back until their session had a cloud identity go again, unless
// their outcome still lacks the identity (evidence version 2 without all
// three combo texts) or cannot be read.
constexpr std::string_view kDeferredIdentityRelease = R"(
UPDATE program_results SET sync_rejected = NULL
WHERE is_synced = 0 AND sync_rejected = 'deferred_lmu_v2_cloud_identity'
  AND CASE WHEN json_valid(outcome_json) THEN
        NOT (COALESCE(json_extract(outcome_json, '$.evidence.version'), 0) = 2
             AND NOT (json_type(outcome_json, '$.evidence.combo.carId') IS 'text'
                      AND json_type(outcome_json, '$.evidence.combo.trackId') IS 'text'
                      AND json_type(outcome_json, '$.evidence.combo.layoutId') IS 'text'))
      ELSE 0 END;
)";

// ---- the steps ----

Result<void> step_1(Connection& c) {
    // Tables come before the indexes, since SQLite cannot index a table that does not exist. On a
    // partly built file without a version, only the missing objects are made.
    ZV_TRY(create_tables_if_missing(c, {
        {"sessions", sql::kCreateSessions},
        {"laps", sql::kCreateLaps},
        {"track_outlines", sql::kCreateTrackOutlines},
        {"credentials", sql::kCreateCredentials},
        {"track_calibrations", sql::kCreateTrackCalibrations},
        {"track_path_cache", sql::kCreateTrackPathCache},
    }));
    // step_8 drops the first three of these again. They are still created here because
    // infer_version takes all four as the sign that version 1 is complete.
    return create_indexes_if_missing(c, {
        {"idx_sessions_synced", sql::kIndexSessionsSyncedV1},
        {"idx_laps_synced", sql::kIndexLapsSyncedV1},
        {"idx_laps_session", sql::kIndexLapsSessionV1},
        {"idx_track_outlines_track", sql::kIndexTrackOutlinesTrack},
    });
}

Result<void> step_2(Connection& c) {
    // Laps already stored read NULL in both new columns, while stored outlines read 0 in
    // is_synced, because an added column shows its default in existing rows.
    ZV_TRY(add_columns(c, "laps", {{"sector_times", "TEXT"}, {"tire_data", "TEXT"}}));
    return add_columns(c, "track_outlines", {{"is_synced", "INTEGER DEFAULT 0"}});
}

Result<void> step_3(Connection& c) {
    // None of these columns has a default, so sessions stored before this step hold NULL in them,
    // which code reading older sessions has to expect.
    ZV_TRY(add_columns(c, "sessions",
                       {{"track_id", "INTEGER"},         {"track_length_km", "REAL"},
                        {"track_width_m", "REAL"},       {"car_id", "INTEGER"},
                        {"car_class", "TEXT"},           {"subsession_id", "INTEGER"},
                        {"sim_version", "TEXT"},         {"air_temp_c", "REAL"},
                        {"track_temp_c", "REAL"},        {"wind_speed_ms", "REAL"},
                        {"wind_dir_rad", "REAL"},        {"skies", "TEXT"},
                        {"irating", "INTEGER"},          {"license_level", "INTEGER"},
                        {"license_string", "TEXT"},      {"season_id", "INTEGER"},
                        {"race_week", "INTEGER"},        {"relative_humidity", "REAL"},
                        {"fog_level", "REAL"},           {"precipitation", "REAL"}}));
    ZV_TRY(add_columns(
        c, "laps", {{"is_out_lap", "INTEGER DEFAULT 0"}, {"is_in_lap", "INTEGER DEFAULT 0"}, {"fuel_used", "REAL"}}));
    ZV_TRY(create_indexes_if_missing(c, {
        {"idx_sessions_started", sql::kIndexSessionsStarted},
        {"idx_sessions_is_synced", sql::kIndexSessionsIsSynced},
        {"idx_laps_created", sql::kIndexLapsCreated},
        {"idx_laps_is_synced", sql::kIndexLapsIsSynced},
        {"idx_laps_session_id", sql::kIndexLapsSessionId},
        {"idx_track_outlines_synced", sql::kIndexTrackOutlinesSynced},
    }));
    ZV_TRY(create_table_if_missing(c, "ibt_files", sql::create_file_registry("ibt_files")));
    // An ibt_files table that was already there is not touched by the line above, so the column is
    // looked up and added separately. If the table already has it, nothing happens.
    ZV_TRY(add_columns(c, "ibt_files", {{"estimated_laps", "INTEGER"}}));
    ZV_TRY(create_indexes_if_missing(c, {
        {"idx_ibt_files_status", sql::kIndexIbtFilesStatus},
        {"idx_ibt_files_path", sql::kIndexIbtFilesPath},
    }));
    return create_table_if_missing(c, "ibt_settings", sql::kCreateIbtSettings);
}

Result<void> step_4(Connection& c) {
    ZV_TRY(add_columns(c, "sessions",
                       {{"race_event_id", "TEXT"},
                        {"practice_type", "TEXT"},
                        {"engineer_enabled", "INTEGER DEFAULT 0"},
                        {"phases_json", "TEXT"}}));
    ZV_TRY(create_index_if_missing(c, "idx_sessions_race_event", sql::kIndexSessionsRaceEvent));
    ZV_TRY(create_table_if_missing(c, "engineer_reports", sql::kCreateEngineerReports));
    ZV_TRY(create_indexes_if_missing(c, {
        {"idx_engineer_reports_session", sql::kIndexEngineerReportsSession},
        {"idx_engineer_reports_synced", sql::kIndexEngineerReportsSynced},
    }));
    ZV_TRY(create_table_if_missing(c, "session_corners", sql::kCreateSessionCorners));
    return create_indexes_if_missing(c, {
        {"idx_session_corners_session", sql::kIndexSessionCornersSession},
        {"idx_session_corners_lap", sql::kIndexSessionCornersLap},
        {"idx_session_corners_synced", sql::kIndexSessionCornersSynced},
    });
}

Result<void> step_5(Connection& c) {
    ZV_TRY(add_columns(c, "laps",
                       {{"sync_error_count", "INTEGER DEFAULT 0"},
                        {"last_sync_error", "TEXT"},
                        {"track_coverage_pct", "REAL"}}));
    ZV_TRY(add_columns(c, "ibt_settings", {{"auto_sync_paused", "INTEGER DEFAULT 0"}}));
    // Added apart from the other settings column because the UPDATE below depends on whether this
    // call created it.
    auto added = ZV_TRY(add_column_if_missing(c, "ibt_settings", "installed_at", "TEXT"));
    // Only a column this step made gets the migration time; values already
    // there (NULL included) belong to whoever wrote them.
    if (added) {
        // In a column just added every row is NULL, so each settings row gets the time of this
        // step, which datetime('now') gives in UTC.
        ZV_TRY(c.execute_batch("UPDATE ibt_settings SET installed_at = datetime('now') WHERE installed_at IS NULL"));
    }
    return create_table_if_missing(c, "engineer_settings", sql::kCreateEngineerSettings);
}

Result<void> step_6(Connection& c) {
    // The default puts every session stored before this step under 'iracing'; NOT NULL means later
    // code never meets a session without a sim.
    ZV_TRY(add_columns(c, "sessions", {{"sim", "TEXT NOT NULL DEFAULT 'iracing'"}}));
    ZV_TRY(create_index_if_missing(c, "idx_sessions_sim", sql::kIndexSessionsSim));
    // Built by the same function as ibt_files, with only the name changed. Steps 12, 17 and 25
    // change both tables side by side, and a later change to one registry usually concerns the
    // other too.
    ZV_TRY(create_table_if_missing(c, "lmu_files", sql::create_file_registry("lmu_files")));
    ZV_TRY(create_indexes_if_missing(c, {
        {"idx_lmu_files_status", sql::kIndexLmuFilesStatus},
        {"idx_lmu_files_path", sql::kIndexLmuFilesPath},
    }));
    return create_table_if_missing(c, "lmu_settings", sql::kCreateLmuSettings);
}

Result<void> step_7(Connection& c) { return create_table_if_missing(c, "r2_orphan_queue", sql::kCreateR2OrphanQueue); }

Result<void> step_8(Connection& c) {
    // IF EXISTS keeps the step from failing on a file where one of these indexes is already gone.
    return c.execute_batch(
        "DROP INDEX IF EXISTS idx_sessions_synced; DROP INDEX IF EXISTS idx_laps_synced; "
        "DROP INDEX IF EXISTS idx_laps_session;");
}

Result<void> step_9(Connection& c) { return add_columns(c, "laps", {{"official_lap_time_ms", "INTEGER"}}); }
Result<void> step_10(Connection& c) { return add_columns(c, "laps", {{"analysis_version", "INTEGER"}}); }
// Despite its name the column can hold the id of a row in lmu_files as well: kLinkBackfill looks
// the value up in both tables and links the lap's session only when exactly one of them has it.
Result<void> step_11(Connection& c) { return add_columns(c, "laps", {{"ibt_file_id", "TEXT"}}); }

Result<void> step_12(Connection& c) {
    // The error_code columns must exist in both tables before kNoValidLapsCode writes to them. It
    // fills only parse errors with that one message; other rows keep NULL.
    ZV_TRY(add_columns(c, "ibt_files", {{"error_code", "TEXT"}}));
    ZV_TRY(add_columns(c, "lmu_files", {{"error_code", "TEXT"}}));
    return c.execute_batch(kNoValidLapsCode);
}

Result<void> step_13(Connection& c) { return add_columns(c, "laps", {{"sim_clean", "INTEGER"}}); }

// Shared by steps 14 and 15, because the rebuild in step_15 drops the table and its indexes with
// it.
Result<void> setup_snapshot_indexes(Connection& c) {
    return create_indexes_if_missing(c, {
        {"idx_setup_snapshots_session", sql::kIndexSetupSnapshotsSession},
        {"idx_setup_snapshots_pending_sync", sql::kIndexSetupSnapshotsPendingSync},
    });
}

Result<void> step_14(Connection& c) {
    // This form is replaced straight away by step_15, which passes false where this passes true. A
    // new file goes through both forms, so the two builders must agree on the columns that are
    // copied.
    ZV_TRY(create_table_if_missing(c, "setup_snapshots", sql::create_setup_snapshots("setup_snapshots", true)));
    return setup_snapshot_indexes(c);
}

Result<void> step_15(Connection& c) {
    // The rebuild runs without a catalogue lookup and needs setup_snapshots to exist, which
    // step_14 has seen to.
    ZV_TRY(rebuild_table(c, "setup_snapshots", "setup_snapshots_v15",
                         sql::create_setup_snapshots("setup_snapshots_v15", false),
                         sql::kSetupSnapshotColumns));
    return setup_snapshot_indexes(c);
}

Result<void> step_16(Connection& c) {
    // No catalogue lookup guards this batch: whether it may run on a file that already has its
    // changes depends on the SQL text alone.
    ZV_TRY(c.execute_batch(sql::kAddLapChronology));
    return c.execute_batch(sql::kIndexLapsChronology);
}

Result<void> step_17(Connection& c) {
    ZV_TRY(create_table_if_missing(c, "source_file_sessions", sql::kCreateSourceFileSessions));
    ZV_TRY(create_index_if_missing(c, "idx_source_file_sessions_session", sql::kIndexSourceFileSessionsSession));
    // The links are gathered from laps.ibt_file_id (added in step_11) and from the session_id of
    // both file tables, and only for sessions that exist. The same link is often found by more
    // than one route; INSERT OR IGNORE skips a row that would break a uniqueness rule of the
    // table.
    ZV_TRY(c.execute_batch(kLinkBackfill));
    // SQLite works out all right-hand sides from the old row, so the CASE expressions still see
    // 'sync_error' although status is set to 'ready' in the same UPDATE. A file at 'sync_error'
    // therefore becomes 'ready' with its error cleared, while one at 'synced' becomes 'ready' and
    // keeps whatever message it had.
    return c.execute_batch(kFileStatusReset);
}

Result<void> step_18(Connection& c) {
    ZV_TRY(create_table_if_missing(c, "corner_snapshots", sql::create_corner_snapshots()));
    ZV_TRY(create_indexes_if_missing(c, {
        {"idx_corner_snapshots_pending", sql::kIndexCornerSnapshotsPending},
        {"idx_corner_snapshots_session", sql::kIndexCornerSnapshotsSession},
    }));
    return c.execute_batch(sql::kCornerSnapshotTriggers);
}

Result<void> step_19(Connection& c) {
    // Snapshots stored before this step read NULL for the expected generation and 0 for the bound
    // flag. The CHECK then holds later writes to 0 or 1.
    return add_columns(c, "corner_snapshots",
                       {{"expected_generation_id", "TEXT"},
                        {"expected_head_bound", "INTEGER NOT NULL DEFAULT 0 CHECK(expected_head_bound IN (0,1))"}});
}

// Steps 20 and 21 run the same body (a repeat that repaired files on which
// the first run had been cut short).
Result<void> account_ownership(Connection& c) {
    // The body can run twice because it looks for its columns and index first, and its data
    // changes pick only rows still undecided: cloud_seen at 0 or NULL, owner_user_id at NULL. The
    // order matters too: cloud_seen must exist before the backfill writes it, and the owner
    // columns before owners are filled in from the corner_snapshots table of step_18.
    ZV_TRY(add_columns(c, "sessions", {{"owner_user_id", "TEXT"}, {"owner_environment", "TEXT"}}));
    ZV_TRY(add_columns(c, "laps", {{"parked_until", "INTEGER"}}));
    ZV_TRY(add_columns(c, "sessions", {{"cloud_seen", "INTEGER DEFAULT 0"}}));
    ZV_TRY(create_index_if_missing(c, "idx_sessions_owner_pending", sql::kIndexSessionsOwnerPending));
    ZV_TRY(c.execute_batch(kCloudSeenBackfill));
    // step_24 later runs the final form of these triggers, so a change to their lasting behaviour
    // belongs there and not in this first form.
    ZV_TRY(c.execute_batch(sql::kCloudSeenTriggersFirstForm));
    return c.execute_batch(kOwnerFromCornerSnapshots);
}

// Changes nothing but keeps its place in kSteps: the version still moves from 21 to 22, and the
// steps after it keep their numbers.
Result<void> step_22(Connection&) { return {}; }

Result<void> step_23(Connection& c) {
    ZV_TRY(add_columns(c, "sessions",
                       {{"sync_error_count", "INTEGER DEFAULT 0"},
                        {"last_sync_error", "TEXT"},
                        {"sync_retry_after", "INTEGER"}}));
    ZV_TRY(add_columns(c, "engineer_reports", {{"sync_rejected", "TEXT"}}));
    // Suppose a stint key has an older report at is_synced 1 and a newer one at 0. The uploaded
    // row is kept, takes over the newer text and time, and goes to 0 because the cloud has not
    // received that text; the other row is deleted. If the kept row is itself the newest, its
    // state stays. One row at 2 in the group makes the kept row 2. This runs before the stint-key
    // index is made, so the index is built over one row per key.
    ZV_TRY(c.execute_batch(kReportDedupe));
    ZV_TRY(create_index_if_missing(c, "idx_engineer_reports_stint_key", sql::kIndexEngineerReportsStintKey));
    return c.execute_batch(kSetupSnapshotRearm);
}

Result<void> step_24(Connection& c) {
    ZV_TRY(add_columns(c, "sessions",
                       {{"cloud_accepted", "INTEGER DEFAULT 0"}, {"cloud_restore_requested", "INTEGER DEFAULT 0"}}));
    ZV_TRY(add_columns(c, "session_corners", {{"sync_rejected", "TEXT"}}));
    ZV_TRY(add_columns(c, "track_outlines", {{"sync_rejected", "TEXT"}}));
    ZV_TRY(c.execute_batch(sql::kCloudSeenTriggersFinalForm));
    // Needs the cloud_accepted column added above and the owners that steps 20 and 21 filled in; a
    // session without a complete owner stays unaccepted.
    return c.execute_batch(kCloudAcceptanceBackfill);
}

Result<void> step_25(Connection& c) {
    // The count starts at 0 for files already registered, and NOT NULL lets it be raised without a
    // test for NULL.
    ZV_TRY(add_columns(c, "ibt_files", {{"interrupted_count", "INTEGER NOT NULL DEFAULT 0"}}));
    ZV_TRY(add_columns(c, "lmu_files", {{"interrupted_count", "INTEGER NOT NULL DEFAULT 0"}}));
    // Without a default, settings rows already there hold NULL, so no finish time of the start
    // correction is on record for them.
    return add_columns(c, "ibt_settings", {{"start_backfill_done_at", "TEXT"}});
}

Result<void> step_26(Connection& c) { return create_table_if_missing(c, "race_programmes", sql::kCreateRaceProgrammes); }

Result<void> step_27(Connection& c) {
    ZV_TRY(create_table_if_missing(c, "program_results", sql::kCreateProgramResults));
    return create_indexes_if_missing(c, {
        {"idx_program_results_live_run", sql::kIndexProgramResultsLiveRun},
        {"idx_program_results_session_run", sql::kIndexProgramResultsSessionRun},
        {"idx_program_results_pending", sql::kIndexProgramResultsPending},
    });
}

Result<void> step_28(Connection& c) {
    // The table starts out with PracticeTypes::first_three; steps 30 and 33 rebuild it for the
    // later sets. The form created here must stay as it is, since the later steps, not this one,
    // bring the table up to date.
    ZV_TRY(create_table_if_missing(
        c, "program_activations",
        sql::create_program_activations("program_activations", sql::PracticeTypes::first_three)));
    ZV_TRY(create_index_if_missing(c, "idx_program_activations_link", sql::kIndexProgramActivationsLink));
    return add_columns(c, "sessions", {{"preparation_phase_id", "TEXT"}});
}

Result<void> step_29(Connection& c) {
    return add_columns(c, "program_results", {{"conditions_json", sql::kProgramResultsConditionsDecl}});
}

// Both rebuilds copy the same kProgramActivationColumns, so the old and the new form must each
// have all of those columns. The temporary name must not be that of an existing table, and the
// link index is made again because it went with the dropped table.
Result<void> rebuild_program_activations(Connection& c, std::string_view temporary_name, sql::PracticeTypes types) {
    ZV_TRY(rebuild_table(c, "program_activations", temporary_name,
                         sql::create_program_activations(temporary_name, types),
                         sql::kProgramActivationColumns));
    return create_index_if_missing(c, "idx_program_activations_link", sql::kIndexProgramActivationsLink);
}

Result<void> step_30(Connection& c) {
    return rebuild_program_activations(c, "program_activations_v30", sql::PracticeTypes::ten);
}

Result<void> step_31(Connection& c) {
    // Looked up here and not through create_table_if_missing because the copy of old links belongs
    // to the creation: a table that already exists keeps its own links and gets none added from
    // program_activations.
    auto exists = ZV_TRY(table_exists(c, "program_activation_sessions"));
    if (!exists) {
        std::string batch(sql::kCreateProgramActivationSessions);
        // Ends the CREATE statement, so that the table exists by the time the INSERT in the same
        // batch runs.
        batch += ";";
        batch += kActivationSessionsCopy;
        ZV_TRY(c.execute_batch(batch));
    }
    // Outside the condition, so that a table that was already there without its index gets it as
    // well.
    return create_index_if_missing(c, "idx_program_activation_sessions_state",
                                   sql::kIndexProgramActivationSessionsState);
}

Result<void> step_32(Connection& c) { return create_table_if_missing(c, "race_lists", sql::kCreateRaceLists); }

Result<void> step_33(Connection& c) {
    ZV_TRY(rebuild_program_activations(c, "program_activations_v33", sql::PracticeTypes::ten_and_quali));
    return c.execute_batch(sql::kCreateSessionRaceFactsIfMissing);
}

// The counter triggers of step_39 read this column to count refused laps, so it has to exist
// before they are created.
Result<void> step_34(Connection& c) { return add_columns(c, "laps", {{"sync_rejected", "TEXT"}}); }

Result<void> step_35(Connection& c) {
    ZV_TRY(add_columns(c, "sessions", {{"cloud_source_identity", "TEXT"}}));
    // A held result is released when its evidence version is not 2, a missing version counting as
    // 0, or when it is 2 and carId, trackId and layoutId are all texts. Version 2 with a numeric
    // layoutId stays held. The json_valid test comes first in a CASE so that json_extract is not
    // run on broken text, which would fail the whole step; broken or NULL outcomes stay held.
    return c.execute_batch(kDeferredIdentityRelease);
}

Result<void> step_36(Connection& c) {
    return add_columns(c, "sessions",
                       {{"source_car_id", "TEXT"}, {"source_track_id", "TEXT"}, {"source_layout_id", "TEXT"}});
}

Result<void> step_37(Connection& c) {
    return create_indexes_if_missing(c, {
        {"idx_sessions_owner_started", sql::kIndexSessionsOwnerStarted},
        {"idx_sessions_owner_catalogue", sql::kIndexSessionsOwnerCatalogue},
        {"idx_sessions_synced_created", sql::kIndexSessionsSyncedCreated},
        {"idx_sessions_identity", sql::kIndexSessionsIdentity},
        {"idx_laps_source_content", sql::kIndexLapsSourceContent},
    });
}

Result<void> step_38(Connection& c) {
    // IF-missing creation leaves the stored rows alone; the index only adds a second way to find
    // ibt_files rows.
    ZV_TRY(create_index_if_missing(c, "idx_ibt_files_session", sql::kIndexIbtFilesSession));
    // The two halves of the correction's cursor, session id and file path. Existing settings rows
    // hold NULL in both, meaning no position has been stored yet.
    return add_columns(c, "ibt_settings", {{"start_backfill_cursor_id", "TEXT"}, {"start_backfill_cursor_path", "TEXT"}});
}

// The table is counted once here from the rows an older program wrote; from
// then on the triggers keep it.
Result<void> step_39(Connection& c) {
    // This creates the table, its partial indexes and the triggers, which read the owner columns
    // of step 20 and laps.sync_rejected of step_34. The recount then empties the table before it
    // sums up sessions and laps, so counts already there are replaced and not doubled. Both run in
    // the step's immediate transaction, so no other connection can write a lap between them.
    ZV_TRY(c.execute_batch(sql::create_account_counters()));
    return c.execute_batch(sql::recount_account_counters());
}

using Step = Result<void> (*)(Connection&);
// The entry at position n - 1 leads to version n. Surplus entries would not compile, but missing
// ones would become null pointers and crash when called, so raising kLatestSchemaVersion and
// adding a step go together. A committed step is not run again on that file: editing an old step
// reaches only files that have yet to pass it, so a correction needs a new step at the end.
constexpr std::array<Step, kLatestSchemaVersion> kSteps = {
    step_1,  step_2,  step_3,  step_4,  step_5,  step_6,  step_7,  step_8,  step_9,
    step_10, step_11, step_12, step_13, step_14, step_15, step_16, step_17, step_18,
    step_19, account_ownership, account_ownership, step_22, step_23, step_24, step_25, step_26, step_27,
    step_28, step_29, step_30, step_31, step_32, step_33, step_34, step_35, step_36, step_37, step_38,
    step_39,
};

// ---- versions ----

Result<std::int64_t> user_version(Connection& c) { return c.query_value<std::int64_t>("PRAGMA user_version"); }

// Decides whether a file with tables but no version can be one of ours. Each of the three tables
// must be there with all the listed columns; otherwise the file is refused before anything is
// written to it.
Result<void> foundational_check(Connection& c) {
    struct Foundation {
        std::string_view table;
        std::vector<std::string_view> columns;
    };
    // Only columns that no step adds are listed. track_outlines.is_synced, for instance, comes
    // with step_2, so asking for it here would turn away files of version 1.
    static const Foundation foundation[] = {
        {"sessions",
         {"id", "track_name", "track_config", "car_name", "session_type", "started_at", "ended_at", "total_laps",
          "best_lap_time_ms", "is_synced", "created_at"}},
        {"laps",
         {"id", "session_id", "lap_number", "lap_time_ms", "is_valid", "telemetry_blob", "summary", "braking_zones",
          "is_synced", "created_at"}},
        {"track_outlines", {"id", "track_id", "track_config", "points", "bounds", "created_at"}},
    };
    for (const auto& f : foundation) {
        auto has = ZV_TRY(catalog::has_columns(c, f.table, f.columns));
        if (!has) {
            return std::unexpected(DatabaseError::invalid_data(
                "Unsupported unversioned Vodeviv database: foundational table `" + std::string(f.table) +
                "` is missing or incomplete. The database was left untouched."));
        }
    }
    return {};
}

// The version an unversioned file has reached, judged by the schema objects
// each version added; 0 when even the first step is incomplete.
Result<int> infer_version(Connection& c) {
    for (auto table : {"sessions", "laps", "track_outlines", "credentials", "track_calibrations", "track_path_cache"}) {
        auto exists = ZV_TRY(table_exists(c, table));
        // One missing table makes the answer 0, so the run starts at step_1, which creates just
        // what is absent.
        if (!exists) return 0;
    }
    auto first_indexes = ZV_TRY(catalog::indexes_exist(
        c, {"idx_sessions_synced", "idx_laps_synced", "idx_laps_session", "idx_track_outlines_track"}));
    if (!first_indexes) return 0;
    const auto& groups = catalog::shape_groups();
    // groups[1] is "v2 telemetry shape" ... groups[5] "v6 LMU".
    for (int version = 2; version <= 6; ++version) {
        auto complete = ZV_TRY(catalog::group_complete(c, groups[static_cast<std::size_t>(version - 1)]));
        // The first incomplete group decides, whatever exists beyond it. With groups[1] and
        // groups[2] complete and groups[3] (version 4) incomplete, the answer is 3, and step_4
        // then adds the missing part and skips what it finds.
        if (!complete) return version - 1;
    }
    // The answer never exceeds 7: nothing newer is looked for, and a file that gets 7 continues
    // with step_8.
    auto queue = ZV_TRY(table_exists(c, "r2_orphan_queue"));
    return queue ? 7 : 6;
}

// The tables of our schema and the version whose step first creates each.
struct TableSince {
    int version;
    std::string_view table;
};
// A step that creates a lasting table should get its entry here. Temporary names used by rebuilds
// do not belong in the list, since they are gone once their step is committed.
constexpr TableSince kTablesSince[] = {
    {1, "sessions"},          {1, "laps"},
    {1, "track_outlines"},    {1, "credentials"},
    {1, "track_calibrations"}, {1, "track_path_cache"},
    {3, "ibt_files"},         {3, "ibt_settings"},
    {4, "engineer_reports"},  {4, "session_corners"},
    {5, "engineer_settings"}, {6, "lmu_files"},
    {6, "lmu_settings"},      {7, "r2_orphan_queue"},
    {14, "setup_snapshots"},  {17, "source_file_sessions"},
    {18, "corner_snapshots"}, {26, "race_programmes"},
    {27, "program_results"},  {28, "program_activations"},
    {31, "program_activation_sessions"}, {32, "race_lists"},
    {33, "session_race_facts"},
};

// Another program's SQLite file that happens to carry a user_version: not one
// table that our schema has at the version it claims (for a newer version,
// at the latest we know).
Result<void> refuse_foreign_file(Connection& c, std::int64_t version) {
    for (const TableSince& t : kTablesSince) {
        // For a file claiming version 3, ibt_files counts as evidence but engineer_reports (4)
        // does not. One table found is enough to accept the claim. A version of 0 would skip every
        // entry and refuse the file, which is why the caller asks only for versions above 0.
        if (t.version > version) continue;
        auto exists = ZV_TRY(table_exists(c, t.table));
        if (exists) return {};
    }
    return std::unexpected(DatabaseError::invalid_data(
        "Not a Vodeviv database: it claims schema version " + std::to_string(version) +
        " but has none of that version's tables. The database was left untouched."));
}

}  // namespace

// Gives a verdict without migrating or writing a version. It passes an empty file, a file at
// version 0 with the foundational tables, and a file at 1 up to the latest version with at least
// one table of ours.
Result<void> check_schema_version(Connection& connection) {
    auto version = ZV_TRY(user_version(connection));
    // Before any verdict on the version: a foreign file is refused as such,
    // never migrated nor told to wait for a newer program.
    if (version > 0) ZV_TRY(refuse_foreign_file(connection, version));
    if (version > kLatestSchemaVersion) {
        return std::unexpected(DatabaseError::invalid_data(
            "Vodeviv database schema version " + std::to_string(version) + " " + std::string(kNewerSchemaMarker) +
            " (maximum " + std::to_string(kLatestSchemaVersion) + "). Update Vodeviv before opening this database."));
    }
    if (version < 0) {
        // Not a version any build wrote; counting steps from it would be meaningless.
        return std::unexpected(DatabaseError::invalid_data("Vodeviv database schema version " +
                                                           std::to_string(version) +
                                                           " is not valid. The database was left untouched."));
    }
    // SQLite reports user_version 0 until a version is set, so 0 means either a new file or one
    // from before versions were stored. Only the presence of tables tells the two apart.
    if (version == 0) {
        auto tables = ZV_TRY(catalog::user_tables(connection));
        if (!tables.empty()) return foundational_check(connection);
    }
    return {};
}

// Runs every step above the stored version up to `version`. It only goes upwards: a target at or
// below the stored version runs no step and succeeds. It does not check whether the file is ours;
// run_migrations does that beforehand.
Result<void> migrate_schema_to(Connection& connection, int version, const MigrationObserver& observer) {
    auto stored = ZV_TRY(user_version(connection));
    // The bounds keep the index into kSteps within the array: a target above the latest would read
    // past its end, and a negative stored version would start before its beginning.
    if (version > kLatestSchemaVersion || stored < 0) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::invalid_parameter,
                                                    "No migration path to schema version " + std::to_string(version)));
    }
    // From stored version 36 to 39 this runs steps 37, 38 and 39. If 38 fails, 37 stays committed,
    // the file remains at version 37, and the next run starts with 38.
    for (int step = static_cast<int>(stored) + 1; step <= version; ++step) {
        // Immediate mode takes the write lock before the step reads anything, so another
        // connection cannot change the catalogue between a step's lookup and its change.
        auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
        ZV_TRY(kSteps[static_cast<std::size_t>(step - 1)](connection));
        // user_version is part of the database file and follows the transaction, so the version
        // and the step's changes take effect together or not at all.
        ZV_TRY(connection.execute_batch("PRAGMA user_version = " + std::to_string(step)));
        // At this stage the step can still be undone. If the commit fails, the observer has been
        // told `applied` for this step but never `committed`.
        if (observer) observer({step, MigrationStage::applied});
        ZV_TRY(tx.commit());
        if (observer) observer({step, MigrationStage::committed});
    }
    return {};
}

Result<void> run_migrations(Connection& connection, const MigrationObserver& observer) {
    // The overload that is called reports whether the foreign key check was asked for; with
    // `always` that is known beforehand, so the answer is dropped.
    ZV_TRY(run_migrations(connection, ForeignKeyCheck::always, observer));
    return {};
}

// Returns the flag it passed to repair_and_verify_schema: true when the caller asked for `always`
// or when the file was below the latest version at the start.
Result<bool> run_migrations(Connection& connection, ForeignKeyCheck when, const MigrationObserver& observer) {
    // Comes before the first write, so a file that is refused keeps its contents and its version.
    ZV_TRY(check_schema_version(connection));
    // Read before the steps run, because `migrated` has to reflect the version found at the start;
    // afterwards the stored version would always be the latest.
    auto version = ZV_TRY(user_version(connection));
    // A new file is stored at version 0 too: its first check is all but free.
    const bool migrated = version < kLatestSchemaVersion;
    if (version == 0) {
        auto foundation_tables = ZV_TRY(connection.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
            "name IN ('sessions', 'laps', 'track_outlines')"));
        // With none of the three tables the file is new, as check_schema_version has already
        // refused a file at version 0 that has other tables only. Its version then stays 0 and
        // every step runs.
        if (foundation_tables > 0) {
            ZV_TRY(foundational_check(connection));
            auto inferred = ZV_TRY(infer_version(connection));
            if (inferred >= 1) {
                // Stored before the steps because migrate_schema_to reads the version from the
                // file again. An inferred 5 is written as 5, and step_6 is the first to run. An
                // inferred 0 needs no write, as the file already says 0.
                ZV_TRY(execute_batch_in_transaction(
                    connection, "PRAGMA user_version = " + std::to_string(inferred), Transaction::Mode::immediate));
            }
        }
    }
    ZV_TRY(migrate_schema_to(connection, kLatestSchemaVersion, observer));
    const bool check = when == ForeignKeyCheck::always || migrated;
    // Runs on every call, also for a file already at the latest version; only the foreign key
    // check depends on the flag.
    ZV_TRY(repair_and_verify_schema(connection, check));
    return check;
}

}  // namespace zv::storage
