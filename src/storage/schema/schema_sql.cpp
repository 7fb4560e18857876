/*
 * Builds the SQLite texts for tables and triggers whose wording varies by table name, rule variant
 * or shared constant; it executes nothing itself. Each create function joins fixed raw strings
 * around the varying part and returns a single CREATE TABLE statement, while the constants hold
 * batches of several trigger statements. Tables and triggers lean on each other: a trigger that
 * invalidates a corner snapshot has to write a state and reason that the table's CHECK accepts. A
 * batch can run only once the tables its triggers watch exist, because SQLite refuses a trigger on
 * a missing table.
 */
#include "storage/schema/schema_sql.hpp"

#include "storage/internal/schema.hpp"

namespace zv::storage::sql {

// The name goes into the text as given, since SQL cannot bind an identifier, so it must be a valid
// table name that is not yet taken: without IF NOT EXISTS a second run fails. UNIQUE on file_path
// keeps one row per path. session_id has no foreign key here, so deleting a session leaves the
// value in place. The required time columns have no default, so an insert must supply them.
std::string create_file_registry(std::string_view table) {
    std::string text = "CREATE TABLE ";
    text += table;
    text += R"( (
  id TEXT PRIMARY KEY,
  file_path TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  file_size_bytes INTEGER NOT NULL,
  file_modified_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'discovered',
  error_message TEXT,
  session_id TEXT,
  track_name TEXT,
  car_name TEXT,
  laps_count INTEGER,
  discovered_at TEXT NOT NULL,
  processed_at TEXT,
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
    return text;
}

// SQLite cannot alter a CHECK on an existing table, so a changed rule needs a new table and a copy
// of the rows; the name parameter lets the same text serve under another name. The flag changes
// one condition of exact eligibility and nothing else, so both forms have the same columns in the
// same order.
std::string create_setup_snapshots(std::string_view table, bool eligibility_requires_unmixed) {
    std::string text = "CREATE TABLE ";
    text += table;
    // The blob, its hash and its size are all set or all NULL, and the size must equal the blob's
    // byte length, so replacing the blob means updating all three in one statement. The object key
    // stands outside that rule and may be set without a blob. GLOB '*[^0-9a-f]*' matches text
    // holding any character outside lower-case hex, so a hash with an 'A' in it is rejected.
    text += R"( (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  owner_user_id TEXT,
  source_run_id TEXT NOT NULL CHECK (length(source_run_id) BETWEEN 1 AND 200),
  sim TEXT NOT NULL CHECK (sim IN ('iracing', 'lmu')),
  channel TEXT NOT NULL CHECK (channel IN ('ibt', 'duckdb')),
  raw_snapshot_gzip BLOB,
  raw_snapshot_hash TEXT CHECK (raw_snapshot_hash IS NULL OR (length(raw_snapshot_hash) = 64 AND raw_snapshot_hash NOT GLOB '*[^0-9a-f]*')),
  raw_snapshot_size_bytes INTEGER CHECK (raw_snapshot_size_bytes IS NULL OR raw_snapshot_size_bytes BETWEEN 1 AND 1048576),
  raw_snapshot_object_key TEXT UNIQUE CHECK (raw_snapshot_object_key IS NULL OR (length(raw_snapshot_object_key) BETWEEN 1 AND 1024 AND instr(raw_snapshot_object_key, '://') = 0)),
  content_encoding TEXT NOT NULL DEFAULT 'gzip' CHECK (content_encoding = 'gzip'),
  algorithm TEXT,
  fingerprint_version INTEGER CHECK (fingerprint_version IS NULL OR fingerprint_version > 0),
  fingerprint_sha256 TEXT CHECK (fingerprint_sha256 IS NULL OR (length(fingerprint_sha256) = 64 AND fingerprint_sha256 NOT GLOB '*[^0-9a-f]*')),
  car_key TEXT,
  variant_key TEXT,
  value_space TEXT,
  canonical_vector_json TEXT,
  adapter_id TEXT,
  adapter_version INTEGER CHECK (adapter_version IS NULL OR adapter_version > 0 OR (adapter_version = 0 AND adapter_id = 'unsupported')),
  mapping_coverage REAL NOT NULL DEFAULT 0 CHECK (mapping_coverage >= 0 AND mapping_coverage <= 1),
  mapping_diagnostics_json TEXT NOT NULL,
  exact_eligible INTEGER NOT NULL DEFAULT 0 CHECK (exact_eligible IN (0, 1)),
  update_count INTEGER CHECK (update_count IS NULL OR update_count >= 0),
  is_potentially_mixed INTEGER NOT NULL DEFAULT 0 CHECK (is_potentially_mixed IN (0, 1)),
  parse_status TEXT NOT NULL CHECK (parse_status IN ('parse_failed', 'partial', 'exact_eligible')),
  parse_error_code TEXT,
  sync_state TEXT NOT NULL DEFAULT 'pending' CHECK (sync_state IN ('pending', 'deferred_client_outdated', 'synced', 'delete_pending', 'local_only', 'failed_terminal')),
  sync_error_count INTEGER NOT NULL DEFAULT 0 CHECK (sync_error_count >= 0),
  last_sync_error TEXT,
  last_sync_attempt_at TEXT,
  next_retry_at TEXT,
  materialized_at TEXT,
  synced_at TEXT,
  captured_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, source_run_id),
  CHECK ((raw_snapshot_gzip IS NULL AND raw_snapshot_hash IS NULL AND raw_snapshot_size_bytes IS NULL)
      OR (raw_snapshot_gzip IS NOT NULL AND raw_snapshot_hash IS NOT NULL AND raw_snapshot_size_bytes IS NOT NULL
          AND raw_snapshot_size_bytes = length(raw_snapshot_gzip))),
  CHECK (exact_eligible = 0 OR (parse_status = 'exact_eligible' AND mapping_coverage = 1
      AND algorithm IS NOT NULL AND fingerprint_version IS NOT NULL AND fingerprint_sha256 IS NOT NULL
      AND car_key IS NOT NULL AND value_space IS NOT NULL AND canonical_vector_json IS NOT NULL
      AND adapter_id IS NOT NULL AND adapter_version IS NOT NULL)";
    // This must be added while the inner AND group is still open, so that it binds only rows with
    // exact_eligible = 1. A row with exact_eligible = 1 and is_potentially_mixed = 1 is refused
    // when the flag is true and accepted when it is false, provided the other conditions hold.
    if (eligibility_requires_unmixed) text += " AND is_potentially_mixed = 0";
    // The two leading brackets close the AND group and then the CHECK opened in the text above.
    text += R"()),
  CHECK (parse_status <> 'parse_failed' OR exact_eligible = 0)
))";
    return text;
}

// lap_id as primary key allows one snapshot per lap, and the row goes with its lap or session when
// foreign keys are enforced. The last two CHECKs compare truth values: an owner without an
// environment gives 0 = 1 and fails, as does state 'acked' with a reason still set. Moving a row
// out of 'invalidated' therefore has to clear the reason in the same UPDATE.
std::string create_corner_snapshots() {
    std::string text = R"(CREATE TABLE corner_snapshots (
  lap_id TEXT PRIMARY KEY REFERENCES laps(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  generation_id TEXT NOT NULL UNIQUE,
  owner_user_id TEXT,
  environment TEXT,
  schema_version INTEGER NOT NULL CHECK (schema_version = 1),
  codec TEXT NOT NULL CHECK (codec = ')";
    // The codec name lands between single quotes, so it must contain none. It is fixed in the
    // table when created: changing the constant later does not alter the CHECK of an existing
    // table.
    text += kCornerSnapshotCodec;
    text += R"('),
  analysis_version INTEGER NOT NULL CHECK (analysis_version > 0),
  compressed_sha256 TEXT NOT NULL CHECK (length(compressed_sha256) = 64),
  decoded_sha256 TEXT NOT NULL CHECK (length(decoded_sha256) = 64),
  source_metadata_json TEXT NOT NULL,
  source_metadata_sha256 TEXT NOT NULL CHECK (length(source_metadata_sha256) = 64),
  corner_snapshot_json TEXT NOT NULL,
  corner_snapshot_sha256 TEXT NOT NULL CHECK (length(corner_snapshot_sha256) = 64),
  state TEXT NOT NULL CHECK (state IN ('pending', 'acked', 'invalidated')),
  invalidation_reason TEXT CHECK (invalidation_reason IS NULL OR invalidation_reason IN ('deleted', 'source_changed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((owner_user_id IS NULL) = (environment IS NULL)),
  CHECK ((state = 'invalidated') = (invalidation_reason IS NOT NULL))
))";
    return text;
}

// "Keep deleted": a snapshot invalidated because the cloud removed its source
// stays so; any other invalidation is a change of the source.
#define ZV_KEEP_DELETED "CASE WHEN invalidation_reason = 'deleted' THEN 'deleted' ELSE 'source_changed' END"

// UPDATE OF fires when a column is merely named in SET, so the WHEN clauses compare old and new
// values; IS NOT also sees a change to or from NULL. State and reason are set together to satisfy
// the table's CHECK. If one UPDATE sets is_synced = 2 and changes lap_time_ms, two triggers fire,
// and in either order the reason ends as 'deleted'. A pending row's NULL reason falls to ELSE,
// giving 'source_changed'. A corner moved from lap A to lap B invalidates both snapshots. The
// batch needs a call that runs several statements.
const std::string_view kCornerSnapshotTriggers = R"(
CREATE TRIGGER IF NOT EXISTS corner_snapshot_lap_deleted
AFTER UPDATE OF is_synced ON laps
WHEN NEW.is_synced = 2
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = 'deleted' WHERE lap_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_session_deleted
AFTER UPDATE OF is_synced ON sessions
WHEN NEW.is_synced = 2
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = 'deleted' WHERE session_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_session_changed
AFTER UPDATE OF sim ON sessions
WHEN OLD.sim IS NOT NEW.sim
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = )" ZV_KEEP_DELETED R"(
  WHERE session_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_lap_changed
AFTER UPDATE OF session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, fuel_used, telemetry_blob,
  summary, braking_zones, sector_times, tire_data, track_coverage_pct, official_lap_time_ms, sim_clean,
  analysis_version, chronology_json ON laps
WHEN OLD.session_id IS NOT NEW.session_id OR OLD.lap_number IS NOT NEW.lap_number
  OR OLD.lap_time_ms IS NOT NEW.lap_time_ms OR OLD.is_valid IS NOT NEW.is_valid
  OR OLD.is_out_lap IS NOT NEW.is_out_lap OR OLD.is_in_lap IS NOT NEW.is_in_lap
  OR OLD.fuel_used IS NOT NEW.fuel_used OR OLD.telemetry_blob IS NOT NEW.telemetry_blob
  OR OLD.summary IS NOT NEW.summary OR OLD.braking_zones IS NOT NEW.braking_zones
  OR OLD.sector_times IS NOT NEW.sector_times OR OLD.tire_data IS NOT NEW.tire_data
  OR OLD.track_coverage_pct IS NOT NEW.track_coverage_pct OR OLD.official_lap_time_ms IS NOT NEW.official_lap_time_ms
  OR OLD.sim_clean IS NOT NEW.sim_clean OR OLD.analysis_version IS NOT NEW.analysis_version
  OR OLD.chronology_json IS NOT NEW.chronology_json
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = )" ZV_KEEP_DELETED R"(
  WHERE lap_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_corner_inserted
AFTER INSERT ON session_corners
WHEN NEW.lap_id IS NOT NULL
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated',
    invalidation_reason = CASE WHEN invalidation_reason = 'deleted' OR NEW.is_synced = 2
                               THEN 'deleted' ELSE 'source_changed' END
  WHERE lap_id = NEW.lap_id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_corner_deleted
AFTER DELETE ON session_corners
WHEN OLD.lap_id IS NOT NULL
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = )" ZV_KEEP_DELETED R"(
  WHERE lap_id = OLD.lap_id;
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_corner_changed
AFTER UPDATE OF id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, entry_speed, apex_speed,
  exit_speed, max_lateral_g, steering_corrections, braking_zone_index, metadata_json ON session_corners
WHEN OLD.id IS NOT NEW.id OR OLD.session_id IS NOT NEW.session_id OR OLD.lap_id IS NOT NEW.lap_id
  OR OLD.corner_index IS NOT NEW.corner_index OR OLD.corner_type IS NOT NEW.corner_type
  OR OLD.start_dist IS NOT NEW.start_dist OR OLD.end_dist IS NOT NEW.end_dist
  OR OLD.entry_speed IS NOT NEW.entry_speed OR OLD.apex_speed IS NOT NEW.apex_speed
  OR OLD.exit_speed IS NOT NEW.exit_speed OR OLD.max_lateral_g IS NOT NEW.max_lateral_g
  OR OLD.steering_corrections IS NOT NEW.steering_corrections
  OR OLD.braking_zone_index IS NOT NEW.braking_zone_index OR OLD.metadata_json IS NOT NEW.metadata_json
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = )" ZV_KEEP_DELETED R"(
  WHERE lap_id IN (OLD.lap_id, NEW.lap_id);
END;
CREATE TRIGGER IF NOT EXISTS corner_snapshot_corner_tombstoned
AFTER UPDATE OF is_synced ON session_corners
WHEN NEW.is_synced = 2
BEGIN
  UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = 'deleted' WHERE lap_id = NEW.lap_id;
END;
)";

#undef ZV_KEEP_DELETED

// A change on a lap marks its parent session, so one lap is enough to set cloud_seen. COALESCE
// counts NULL as not yet seen, and the test skips sessions already marked. Only updates are
// watched: a row inserted with is_synced = 1 does not fire these.
const std::string_view kCloudSeenTriggersFirstForm = R"(
CREATE TRIGGER IF NOT EXISTS session_cloud_seen_by_session
AFTER UPDATE OF is_synced ON sessions
WHEN NEW.is_synced IN (1, 2) AND COALESCE(NEW.cloud_seen, 0) = 0
BEGIN
  UPDATE sessions SET cloud_seen = 1 WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS session_cloud_seen_by_lap
AFTER UPDATE OF is_synced ON laps
WHEN NEW.is_synced IN (1, 2)
BEGIN
  UPDATE sessions SET cloud_seen = 1 WHERE id = NEW.session_id AND COALESCE(cloud_seen, 0) = 0;
END;
)";

// The drops are needed because these triggers keep the names of the first form, and IF NOT EXISTS
// would leave the old bodies in place. Setting is_synced to 2 now leaves cloud_seen as it was,
// neither set nor cleared; marks made by the earlier form also remain.
const std::string_view kCloudSeenTriggersFinalForm = R"(
DROP TRIGGER IF EXISTS session_cloud_seen_by_session;
DROP TRIGGER IF EXISTS session_cloud_seen_by_lap;
CREATE TRIGGER session_cloud_seen_by_session
AFTER UPDATE OF is_synced ON sessions
WHEN NEW.is_synced = 1 AND COALESCE(NEW.cloud_seen, 0) = 0
BEGIN
  UPDATE sessions SET cloud_seen = 1 WHERE id = NEW.id;
END;
CREATE TRIGGER session_cloud_seen_by_lap
AFTER UPDATE OF is_synced ON laps
WHEN NEW.is_synced = 1
BEGIN
  UPDATE sessions SET cloud_seen = 1 WHERE id = NEW.session_id AND COALESCE(cloud_seen, 0) = 0;
END;
)";

// The accepted practice types are built first and then spliced into the CHECK, so the variants
// cannot drift apart elsewhere.
std::string create_program_activations(std::string_view table, PracticeTypes types) {
    std::string practice = "'fp1', 'fp2', 'fp3'";
    // Tested as "not the first form" so that ten_and_quali gets fp4 to fp10 as well; a new
    // enumerator would also take this branch. Each addition starts with a comma to continue the
    // list, and ten_and_quali ends up with eleven values.
    if (types != PracticeTypes::first_three) {
        practice += ", 'fp4', 'fp5', 'fp6', 'fp7', 'fp8', 'fp9', 'fp10'";
    }
    if (types == PracticeTypes::ten_and_quali) practice += ", 'quali'";
    std::string text = "CREATE TABLE ";
    text += table;
    // A 'preparation' row needs all four of race event, practice type, preparation and phase: with
    // phase_id NULL the CHECK compares 1 = 0 and fails. A 'preset' row must lack at least one of
    // them and keep link_state 'none', while a 'preparation' row must use one of the other three
    // states. Deleting the session only clears session_id, so the activation survives with its
    // link_state unchanged.
    text += R"( (
  live_session_id TEXT PRIMARY KEY,
  owner_user_id TEXT,
  owner_environment TEXT,
  sim TEXT CHECK (sim IS NULL OR sim IN ('iracing', 'lmu')),
  session_scope TEXT,
  car_name TEXT,
  track_name TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('preset', 'preparation')),
  preset_id TEXT,
  race_event_id TEXT,
  practice_type TEXT CHECK (practice_type IS NULL OR practice_type IN ()";
    // The text so far ends inside the open IN list, and the next piece closes the list and then
    // the CHECK.
    text += practice;
    text += R"()),
  preparation_id TEXT,
  phase_id TEXT,
  activated_at TEXT NOT NULL,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  link_state TEXT NOT NULL CHECK (link_state IN ('none', 'pending', 'applied', 'conflict')),
  link_updated_at TEXT,
  CHECK ((origin = 'preparation') = (race_event_id IS NOT NULL AND practice_type IS NOT NULL
                                     AND preparation_id IS NOT NULL AND phase_id IS NOT NULL)),
  CHECK ((origin = 'preset') = (link_state = 'none'))
))";
    return text;
}

}  // namespace zv::storage::sql
