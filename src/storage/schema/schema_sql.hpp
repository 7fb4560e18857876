#pragma once

// Statement texts of the schema steps. The index texts are exactly what the
// shape digest expects to find stored; change them only with the digest.

#include <string>
#include <string_view>
#include <vector>

namespace zv::storage::sql {

// ---- step 1: the foundation ----
inline constexpr std::string_view kCreateSessions = R"(CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  track_name TEXT NOT NULL,
  track_config TEXT,
  car_name TEXT NOT NULL,
  session_type TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  total_laps INTEGER DEFAULT 0,
  best_lap_time_ms INTEGER,
  is_synced INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))";

inline constexpr std::string_view kCreateLaps = R"(CREATE TABLE laps (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  lap_number INTEGER NOT NULL,
  lap_time_ms INTEGER NOT NULL,
  is_valid INTEGER DEFAULT 1,
  telemetry_blob BLOB,
  summary TEXT NOT NULL,
  braking_zones TEXT NOT NULL,
  is_synced INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))";

inline constexpr std::string_view kCreateTrackOutlines = R"(CREATE TABLE track_outlines (
  id TEXT PRIMARY KEY,
  track_id INTEGER NOT NULL,
  track_config TEXT,
  points TEXT NOT NULL,
  bounds TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (track_id, track_config)
))";

inline constexpr std::string_view kCreateCredentials = R"(CREATE TABLE credentials (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  access_token_encrypted BLOB NOT NULL,
  token_nonce BLOB NOT NULL,
  user_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

inline constexpr std::string_view kCreateTrackCalibrations = R"(CREATE TABLE track_calibrations (
  track_id INTEGER PRIMARY KEY,
  svg_hash TEXT NOT NULL,
  svg_min_x REAL NOT NULL,
  svg_max_x REAL NOT NULL,
  svg_min_y REAL NOT NULL,
  svg_max_y REAL NOT NULL,
  gps_min_lat REAL NOT NULL,
  gps_max_lat REAL NOT NULL,
  gps_min_lon REAL NOT NULL,
  gps_max_lon REAL NOT NULL,
  rotation REAL NOT NULL DEFAULT 0.0,
  created_at TEXT NOT NULL
))";

inline constexpr std::string_view kCreateTrackPathCache = R"(CREATE TABLE track_path_cache (
  track_id INTEGER PRIMARY KEY,
  svg_hash TEXT NOT NULL,
  path_d TEXT NOT NULL,
  total_length REAL NOT NULL,
  created_at TEXT NOT NULL
))";

// Step 1 indexes; step 8 drops the first three (step 3 indexes the same columns).
inline constexpr std::string_view kIndexSessionsSyncedV1 = "CREATE INDEX idx_sessions_synced ON sessions(is_synced)";
inline constexpr std::string_view kIndexLapsSyncedV1 = "CREATE INDEX idx_laps_synced ON laps(is_synced)";
inline constexpr std::string_view kIndexLapsSessionV1 = "CREATE INDEX idx_laps_session ON laps(session_id)";
inline constexpr std::string_view kIndexTrackOutlinesTrack =
    "CREATE INDEX idx_track_outlines_track ON track_outlines(track_id, track_config)";

// ---- step 3: capture files ----
inline constexpr std::string_view kIndexSessionsStarted = "CREATE INDEX idx_sessions_started ON sessions(started_at DESC)";
inline constexpr std::string_view kIndexSessionsIsSynced = "CREATE INDEX idx_sessions_is_synced ON sessions(is_synced)";
inline constexpr std::string_view kIndexLapsCreated = "CREATE INDEX idx_laps_created ON laps(created_at ASC)";
inline constexpr std::string_view kIndexLapsIsSynced = "CREATE INDEX idx_laps_is_synced ON laps(is_synced)";
inline constexpr std::string_view kIndexLapsSessionId = "CREATE INDEX idx_laps_session_id ON laps(session_id)";
inline constexpr std::string_view kIndexTrackOutlinesSynced =
    "CREATE INDEX idx_track_outlines_synced ON track_outlines(is_synced)";
inline constexpr std::string_view kIndexIbtFilesStatus = "CREATE INDEX idx_ibt_files_status ON ibt_files(status)";
inline constexpr std::string_view kIndexIbtFilesPath = "CREATE INDEX idx_ibt_files_path ON ibt_files(file_path)";

// The telemetry file registry as first created (columns 0-15); ibt_files and
// lmu_files share it.
std::string create_file_registry(std::string_view table);

inline constexpr std::string_view kCreateIbtSettings = R"(CREATE TABLE ibt_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  auto_process_new_files INTEGER DEFAULT 1,
  auto_sync_after_process INTEGER DEFAULT 1,
  telemetry_path TEXT,
  has_seen_file_list INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// ---- step 4: engineer mode ----
inline constexpr std::string_view kIndexSessionsRaceEvent =
    "CREATE INDEX idx_sessions_race_event ON sessions(race_event_id)";

inline constexpr std::string_view kCreateEngineerReports = R"(CREATE TABLE engineer_reports (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  stint_number INTEGER NOT NULL,
  phase TEXT,
  report_text TEXT NOT NULL,
  report_summary TEXT,
  metrics_json TEXT NOT NULL,
  model_used TEXT,
  personality TEXT DEFAULT 'balanced',
  is_synced INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
inline constexpr std::string_view kIndexEngineerReportsSession =
    "CREATE INDEX idx_engineer_reports_session ON engineer_reports(session_id)";
inline constexpr std::string_view kIndexEngineerReportsSynced =
    "CREATE INDEX idx_engineer_reports_synced ON engineer_reports(is_synced)";

inline constexpr std::string_view kCreateSessionCorners = R"(CREATE TABLE session_corners (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  lap_id TEXT REFERENCES laps(id) ON DELETE CASCADE,
  corner_index INTEGER NOT NULL,
  corner_type TEXT NOT NULL,
  start_dist REAL NOT NULL,
  end_dist REAL NOT NULL,
  entry_speed REAL,
  apex_speed REAL,
  exit_speed REAL,
  max_lateral_g REAL,
  steering_corrections INTEGER,
  braking_zone_index INTEGER,
  metadata_json TEXT,
  is_synced INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
))";
inline constexpr std::string_view kIndexSessionCornersSession =
    "CREATE INDEX idx_session_corners_session ON session_corners(session_id)";
inline constexpr std::string_view kIndexSessionCornersLap =
    "CREATE INDEX idx_session_corners_lap ON session_corners(lap_id)";
inline constexpr std::string_view kIndexSessionCornersSynced =
    "CREATE INDEX idx_session_corners_synced ON session_corners(is_synced)";

// ---- step 5: sync hardening ----
inline constexpr std::string_view kCreateEngineerSettings = R"(CREATE TABLE engineer_settings (
  key TEXT PRIMARY KEY,
  value_encrypted BLOB NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// ---- step 6: the second simulator ----
inline constexpr std::string_view kIndexSessionsSim = "CREATE INDEX idx_sessions_sim ON sessions(sim)";
inline constexpr std::string_view kIndexLmuFilesStatus = "CREATE INDEX idx_lmu_files_status ON lmu_files(status)";
inline constexpr std::string_view kIndexLmuFilesPath = "CREATE INDEX idx_lmu_files_path ON lmu_files(file_path)";
inline constexpr std::string_view kCreateLmuSettings = R"(CREATE TABLE lmu_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  auto_process_new_files INTEGER DEFAULT 1,
  auto_sync_after_process INTEGER DEFAULT 1,
  telemetry_path TEXT,
  has_seen_file_list INTEGER DEFAULT 0,
  installed_at TEXT,
  auto_sync_paused INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// ---- step 7: object-store cleanup ----
inline constexpr std::string_view kCreateR2OrphanQueue = R"(CREATE TABLE r2_orphan_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  r2_key TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  retry_count INTEGER NOT NULL DEFAULT 0
))";

// ---- steps 14 and 15: setup snapshots ----
// The first form also required is_potentially_mixed = 0 for exact eligibility.
std::string create_setup_snapshots(std::string_view table, bool eligibility_requires_unmixed);
inline constexpr std::string_view kSetupSnapshotColumns =
    "id, session_id, owner_user_id, source_run_id, sim, channel, raw_snapshot_gzip, raw_snapshot_hash, "
    "raw_snapshot_size_bytes, raw_snapshot_object_key, content_encoding, algorithm, fingerprint_version, "
    "fingerprint_sha256, car_key, variant_key, value_space, canonical_vector_json, adapter_id, adapter_version, "
    "mapping_coverage, mapping_diagnostics_json, exact_eligible, update_count, is_potentially_mixed, parse_status, "
    "parse_error_code, sync_state, sync_error_count, last_sync_error, last_sync_attempt_at, next_retry_at, "
    "materialized_at, synced_at, captured_at, created_at, updated_at";
inline constexpr std::string_view kIndexSetupSnapshotsSession =
    "CREATE INDEX idx_setup_snapshots_session ON setup_snapshots(session_id, captured_at DESC)";
inline constexpr std::string_view kIndexSetupSnapshotsPendingSync =
    "CREATE INDEX idx_setup_snapshots_pending_sync ON setup_snapshots(sync_state, next_retry_at, created_at) "
    "WHERE sync_state IN ('pending', 'delete_pending')";

// ---- step 16: lap chronology ----
inline constexpr std::string_view kAddLapChronology =
    "ALTER TABLE laps ADD COLUMN chronology_json TEXT CHECK (chronology_json IS NULL OR json_valid(chronology_json))";
inline constexpr std::string_view kIndexLapsChronology =
    "CREATE UNIQUE INDEX idx_laps_chronology ON laps(session_id,json_extract(chronology_json,'$.sourceContentSha256'),"
    "json_extract(chronology_json,'$.sourceSegment'),json_extract(chronology_json,'$.sourceLapStart')) "
    "WHERE chronology_json IS NOT NULL";

// ---- step 17: file to session links ----
inline constexpr std::string_view kCreateSourceFileSessions = R"(CREATE TABLE source_file_sessions (
  file_kind TEXT NOT NULL CHECK (file_kind IN ('ibt', 'lmu')),
  file_id TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (file_kind, file_id, session_id)
))";
inline constexpr std::string_view kIndexSourceFileSessionsSession =
    "CREATE INDEX idx_source_file_sessions_session ON source_file_sessions(session_id)";

// ---- step 18: corner snapshots ----
std::string create_corner_snapshots();
inline constexpr std::string_view kIndexCornerSnapshotsPending =
    "CREATE INDEX idx_corner_snapshots_pending ON corner_snapshots(state,owner_user_id,environment,lap_id)";
inline constexpr std::string_view kIndexCornerSnapshotsSession =
    "CREATE INDEX idx_corner_snapshots_session ON corner_snapshots(session_id)";

// The eight triggers that invalidate a corner snapshot when its lap, session
// or corners change; each "IF NOT EXISTS", so the batch also repairs.
extern const std::string_view kCornerSnapshotTriggers;
inline constexpr std::string_view kCornerSnapshotTriggerNames[] = {
    "corner_snapshot_lap_deleted",     "corner_snapshot_session_deleted", "corner_snapshot_session_changed",
    "corner_snapshot_lap_changed",     "corner_snapshot_corner_inserted", "corner_snapshot_corner_deleted",
    "corner_snapshot_corner_changed",  "corner_snapshot_corner_tombstoned",
};

// ---- steps 20, 21 and 24: account ownership ----
inline constexpr std::string_view kIndexSessionsOwnerPending =
    "CREATE INDEX idx_sessions_owner_pending ON sessions(owner_user_id, owner_environment, is_synced)";
// The first form fired for uploads (1) and cloud removals (2); step 24 narrowed it.
extern const std::string_view kCloudSeenTriggersFirstForm;
extern const std::string_view kCloudSeenTriggersFinalForm;

// ---- step 23: one engineer report per stint ----
inline constexpr std::string_view kIndexEngineerReportsStintKey =
    "CREATE UNIQUE INDEX idx_engineer_reports_stint_key ON engineer_reports(session_id, stint_number, "
    "COALESCE(personality, 'balanced'), COALESCE(model_used, ''))";

// ---- steps 26 to 33: programmes and races ----
inline constexpr std::string_view kCreateRaceProgrammes = R"(CREATE TABLE race_programmes (
  owner_user_id TEXT NOT NULL,
  environment TEXT NOT NULL,
  race_event_id TEXT NOT NULL,
  preparation_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  last_fetch_failed_at TEXT,
  phases_json TEXT NOT NULL CHECK (json_valid(phases_json) AND json_type(phases_json) = 'array'),
  PRIMARY KEY (owner_user_id, environment, race_event_id)
))";

inline constexpr std::string_view kCreateProgramResults = R"(CREATE TABLE program_results (
  id TEXT PRIMARY KEY,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  live_session_id TEXT NOT NULL,
  sim TEXT NOT NULL CHECK (sim IN ('iracing', 'lmu')),
  car_name TEXT,
  track_name TEXT,
  opened_at TEXT NOT NULL,
  closed_at TEXT NOT NULL,
  race_event_id TEXT,
  preparation_id TEXT,
  phase_id TEXT,
  stint_index INTEGER NOT NULL CHECK (stint_index BETWEEN 1 AND 6),
  attempt INTEGER NOT NULL CHECK (attempt BETWEEN 1 AND 32767),
  run INTEGER NOT NULL CHECK (run BETWEEN 1 AND 32767),
  origin TEXT NOT NULL CHECK (origin IN ('preset', 'preparation')),
  outcome TEXT NOT NULL CHECK (outcome IN ('perfect', 'partial', 'missed', 'interrupted')),
  close_reason TEXT,
  plan_json TEXT NOT NULL CHECK (json_valid(plan_json) AND json_type(plan_json) = 'object'),
  outcome_json TEXT NOT NULL CHECK (json_valid(outcome_json) AND json_type(outcome_json) = 'object'),
  sector_splits_json TEXT CHECK (sector_splits_json IS NULL OR json_valid(sector_splits_json)),
  track_surface_temp_c REAL,
  is_synced INTEGER NOT NULL DEFAULT 0,
  sync_rejected TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
inline constexpr std::string_view kIndexProgramResultsLiveRun =
    "CREATE UNIQUE INDEX idx_program_results_live_run ON program_results(live_session_id, stint_index, attempt, run)";
inline constexpr std::string_view kIndexProgramResultsSessionRun =
    "CREATE UNIQUE INDEX idx_program_results_session_run ON program_results(session_id, stint_index, attempt, run) "
    "WHERE session_id IS NOT NULL";
inline constexpr std::string_view kIndexProgramResultsPending =
    "CREATE INDEX idx_program_results_pending ON program_results(is_synced, session_id)";
inline constexpr std::string_view kProgramResultsConditionsDecl =
    "TEXT CHECK (conditions_json IS NULL OR (json_valid(conditions_json) AND json_type(conditions_json) = 'object' "
    "AND length(CAST(conditions_json AS BLOB)) <= 4096))";

// program_activations with the practice types it accepts: steps 28 (fp1-fp3),
// 30 (fp1-fp10) and 33 (fp1-fp10 and quali) differ only there.
enum class PracticeTypes { first_three, ten, ten_and_quali };
std::string create_program_activations(std::string_view table, PracticeTypes types);
inline constexpr std::string_view kProgramActivationColumns =
    "live_session_id, owner_user_id, owner_environment, sim, session_scope, car_name, track_name, origin, preset_id, "
    "race_event_id, practice_type, preparation_id, phase_id, activated_at, session_id, link_state, link_updated_at";
inline constexpr std::string_view kIndexProgramActivationsLink =
    "CREATE INDEX idx_program_activations_link ON program_activations(link_state, session_id)";

inline constexpr std::string_view kCreateProgramActivationSessions = R"(CREATE TABLE program_activation_sessions (
  live_session_id TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  link_state TEXT NOT NULL CHECK (link_state IN ('pending', 'applied', 'conflict')),
  link_updated_at TEXT,
  PRIMARY KEY (live_session_id, session_id)
))";
inline constexpr std::string_view kIndexProgramActivationSessionsState =
    "CREATE INDEX idx_program_activation_sessions_state ON program_activation_sessions(link_state, live_session_id)";

inline constexpr std::string_view kCreateRaceLists = R"(CREATE TABLE race_lists (
  owner_user_id TEXT NOT NULL,
  environment TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  last_fetch_failed_at TEXT,
  races_json TEXT NOT NULL CHECK (json_valid(races_json) AND json_type(races_json) = 'array'),
  PRIMARY KEY (owner_user_id, environment)
))";

inline constexpr std::string_view kCreateSessionRaceFactsIfMissing = R"(CREATE TABLE IF NOT EXISTS session_race_facts (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  facts_json TEXT NOT NULL CHECK (json_valid(facts_json)),
  updated_at TEXT NOT NULL
))";

// ---- step 38: the one-off start correction's own reads ----
// Its page walks the file rows' own session links in (session, path) order,
// and its progress is kept in the settings row so that a later start resumes.
inline constexpr std::string_view kIndexIbtFilesSession =
    "CREATE INDEX IF NOT EXISTS idx_ibt_files_session ON ibt_files(session_id, file_path)";

// ---- step 37: the lists and counters read in order from an index ----
// The history page (an account's sessions, newest start first), the analysis
// catalogue's session order, and the newest uploaded session. The owner column
// leads and the environment is left to the filter, so one index serves a
// signed-in scope (owner and environment) and a signed-out one (owner NULL).
//
// The start as the keys that read it as a time take it: "now" is kept out, since
// SQLite refuses to index the clock (one such row would fail the migration and
// every later write). The queries these indexes serve spell their keys alike.
#define ZV_SESSION_START_TIME "CASE WHEN lower(started_at) = 'now' THEN NULL ELSE started_at END"
inline constexpr std::string_view kIndexSessionsOwnerStarted =
    "CREATE INDEX IF NOT EXISTS idx_sessions_owner_started ON sessions(owner_user_id, started_at, id)";
inline constexpr std::string_view kIndexSessionsOwnerCatalogue =
    "CREATE INDEX IF NOT EXISTS idx_sessions_owner_catalogue ON sessions(owner_user_id, is_synced=2, "
    "COALESCE(unixepoch(" ZV_SESSION_START_TIME "),0) DESC, id DESC)";
inline constexpr std::string_view kIndexSessionsSyncedCreated =
    "CREATE INDEX IF NOT EXISTS idx_sessions_synced_created ON sessions(is_synced, created_at)";
// The batch store's lookup of a session by its identity compares starts as instants.
#define ZV_SESSION_START_INSTANT "julianday(" ZV_SESSION_START_TIME ")"
inline constexpr std::string_view kIndexSessionsIdentity =
    "CREATE INDEX IF NOT EXISTS idx_sessions_identity ON sessions(track_name, car_name, " ZV_SESSION_START_INSTANT ")";
// The batch store's lookup of the session that holds a lap of the same source
// content and segment, across sessions.
inline constexpr std::string_view kIndexLapsSourceContent =
    "CREATE INDEX IF NOT EXISTS idx_laps_source_content ON laps(json_extract(chronology_json,'$.sourceContentSha256'),"
    "json_extract(chronology_json,'$.sourceSegment')) WHERE chronology_json IS NOT NULL";

// ---- step 38: counters of the waiting and kept rows by owner ----
// The waiting rows the counters cannot answer alone: laps parked (a test of the
// clock) or at the lap budget, sessions at the session budget, and the corner
// snapshots of another account. The readers spell these conditions as the
// indexes do, so the planner can use them (the budgets, 10 and 5, as literals).
#define ZV_LAP_UPLOAD_TROUBLE "is_synced = 0 AND (sync_error_count >= 10 OR parked_until IS NOT NULL)"
#define ZV_SESSION_UPLOAD_TROUBLE "is_synced = 0 AND sync_error_count >= 5"
inline constexpr std::string_view kIndexLapsUploadTrouble =
    "CREATE INDEX IF NOT EXISTS idx_laps_upload_trouble ON laps(session_id) WHERE " ZV_LAP_UPLOAD_TROUBLE;
inline constexpr std::string_view kIndexSessionsUploadTrouble =
    "CREATE INDEX IF NOT EXISTS idx_sessions_upload_trouble ON sessions(id) WHERE " ZV_SESSION_UPLOAD_TROUBLE;
inline constexpr std::string_view kIndexCornerSnapshotsOwner =
    "CREATE INDEX IF NOT EXISTS idx_corner_snapshots_owner ON corner_snapshots(owner_user_id, environment, lap_id)";
// The table, the three indexes above and the triggers that keep the table
// (each dropped first, so this also mends a trigger of another text).
const std::string& create_account_counters();
// Every counter counted again from the rows, in the caller's transaction.
const std::string& recount_account_counters();
const std::vector<std::string_view>& account_counter_trigger_names();

// ---- after the steps ----
inline constexpr std::string_view kCreateUploadStateIndexIfMissing =
    "CREATE INDEX IF NOT EXISTS idx_laps_upload_state ON laps(is_synced, session_id, sync_error_count, parked_until, id)";

}  // namespace zv::storage::sql
