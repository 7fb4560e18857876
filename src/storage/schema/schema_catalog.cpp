/*
 * Answers whether a SQLite database has the tables, columns and indexes that a given schema stage
 * calls for. The single-object checks look a name up in sqlite_master, and the column check reads
 * a table's column list. shape_groups() holds the expected shape as data, and group_complete()
 * runs one of its entries through those checks, stopping at the first thing absent. Results have
 * three outcomes: true, false for something absent, and an error when a query failed, which is
 * passed up and not turned into false.
 */
#include "storage/internal/schema_catalog.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <algorithm>

namespace zv::storage::catalog {

namespace {
// Both values are bound and compared with plain =, so a name matches only in the exact letter case
// stored in sqlite_master.
Result<bool> object_exists(Connection& connection, std::string_view type, std::string_view name) {
    auto found = ZV_TRY(connection.query_optional<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", type, name));
    // Only the presence of a row counts; the selected 1 is never looked at.
    return found.has_value();
}
}  // namespace

// A view of the same name does not count, since sqlite_master gives it the type 'view'.
Result<bool> table_exists(Connection& connection, std::string_view table) {
    return object_exists(connection, "table", table);
}

Result<bool> index_exists(Connection& connection, std::string_view index) {
    return object_exists(connection, "index", index);
}

Result<bool> trigger_exists(Connection& connection, std::string_view trigger) {
    return object_exists(connection, "trigger", trigger);
}

Result<std::vector<std::string>> column_names(Connection& connection, std::string_view table) {
    auto stmt = ZV_TRY(connection.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY name"));
    ZV_TRY(stmt.bind(1, table));
    return read_text_column(stmt);
}

Result<bool> has_columns(Connection& connection, std::string_view table, std::span<const std::string_view> columns) {
    auto exists = table_exists(connection, table);
    if (!exists || !*exists) return exists;
    auto names = column_names(connection, table);
    if (!names) return std::unexpected(names.error());
    return std::all_of(columns.begin(), columns.end(), [&names](std::string_view column) {
        return std::binary_search(names->begin(), names->end(), column);
    });
}

Result<bool> has_columns(Connection& connection, std::string_view table,
                         std::initializer_list<std::string_view> columns) {
    // The span only borrows the list's array, which outlives this call. Passing a span also
    // selects the overload above instead of recursing.
    return has_columns(connection, table, std::span<const std::string_view>(columns.begin(), columns.size()));
}

Result<bool> indexes_exist(Connection& connection, std::span<const std::string_view> indexes) {
    for (auto index : indexes) {
        auto exists = index_exists(connection, index);
        if (!exists || !*exists) return exists;
    }
    // Reached for an empty list too, so a group that names no indexes passes.
    return true;
}

Result<bool> indexes_exist(Connection& connection, std::initializer_list<std::string_view> indexes) {
    return indexes_exist(connection, std::span<const std::string_view>(indexes.begin(), indexes.size()));
}

Result<std::vector<std::string>> user_tables(Connection& connection) {
    // Drops SQLite's own tables, such as sqlite_sequence, by comparing the first seven characters.
    // In a LIKE pattern the underscore would match any character.
    auto stmt = ZV_TRY(connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name"));
    return read_text_column(stmt);
}

// Built on the first call and kept until the program ends, so callers may hold the reference. Each
// entry has a label, tables, columns per table, and indexes. A table can appear under columns
// alone, as setup_snapshots does, because has_columns() also checks that the table exists.
const std::vector<ShapeGroup>& shape_groups() {
    static const std::vector<ShapeGroup> groups = {
        {"v1 foundation",
         {"sessions", "laps", "track_outlines", "credentials", "track_calibrations", "track_path_cache"},
         {},
         {"idx_track_outlines_track"}},
        {"v2 telemetry shape",
         {},
         {{"laps", {"sector_times", "tire_data"}}, {"track_outlines", {"is_synced"}}},
         {}},
        {"v3 capture files",
         {"ibt_settings"},
         {{"sessions",
           {"track_id", "track_length_km", "track_width_m", "car_id", "car_class", "subsession_id", "sim_version",
            "air_temp_c", "track_temp_c", "wind_speed_ms", "wind_dir_rad", "skies", "irating", "license_level",
            "license_string", "season_id", "race_week", "relative_humidity", "fog_level", "precipitation"}},
          {"laps", {"is_out_lap", "is_in_lap", "fuel_used"}},
          {"ibt_files", {"estimated_laps"}}},
         {"idx_sessions_started", "idx_sessions_is_synced", "idx_laps_created", "idx_laps_is_synced",
          "idx_laps_session_id", "idx_track_outlines_synced", "idx_ibt_files_status", "idx_ibt_files_path"}},
        {"v4 engineer mode",
         {"engineer_reports", "session_corners"},
         {{"sessions", {"race_event_id", "practice_type", "engineer_enabled", "phases_json"}}},
         {"idx_sessions_race_event", "idx_engineer_reports_session", "idx_engineer_reports_synced",
          "idx_session_corners_session", "idx_session_corners_lap", "idx_session_corners_synced"}},
        {"v5 sync hardening",
         {"engineer_settings"},
         {{"laps", {"sync_error_count", "last_sync_error", "track_coverage_pct"}},
          {"ibt_settings", {"auto_sync_paused", "installed_at"}}},
         {}},
        {"v6 LMU",
         {"lmu_files", "lmu_settings"},
         {{"sessions", {"sim"}}},
         {"idx_sessions_sim", "idx_lmu_files_status", "idx_lmu_files_path"}},
        {"v7 R2 cleanup", {"r2_orphan_queue"}, {}, {}},
        {"v14 setup snapshots",
         {},
         {{"setup_snapshots",
           {"id", "session_id", "owner_user_id", "source_run_id", "sim", "channel", "raw_snapshot_gzip",
            "raw_snapshot_hash", "raw_snapshot_size_bytes", "raw_snapshot_object_key", "canonical_vector_json",
            "mapping_diagnostics_json", "sync_state", "sync_error_count", "next_retry_at"}}},
         {"idx_setup_snapshots_session", "idx_setup_snapshots_pending_sync"}},
    };
    return groups;
}

// Empty parts count as met: "v7 R2 cleanup" lists just r2_orphan_queue, so the column loop does
// nothing and the index check returns true once that table is found.
Result<bool> group_complete(Connection& connection, const ShapeGroup& group) {
    for (auto table : group.tables) {
        auto exists = table_exists(connection, table);
        if (!exists || !*exists) return exists;
    }
    for (const auto& set : group.columns) {
        auto has = has_columns(connection, set.table, set.columns);
        if (!has || !*has) return has;
    }
    return indexes_exist(connection, group.indexes);
}

}  // namespace zv::storage::catalog
