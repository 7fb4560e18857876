/*
 * Reads, creates and saves the settings row of the two telemetry file pipelines and converts it to
 * and from JSON. Both pipelines share one struct, one row loader and one JSON reader, and differ
 * in the SQL constants and the record name handed to them. Loading selects row 1 and inserts the
 * first-run row only when none is found. The iRacing save can create its row, whereas the Le Mans
 * Ultimate update and both "list seen" marks change an existing row only, so they have an effect
 * only once a load has created it.
 */
#include "storage/recordings/file_settings.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zv::storage {

namespace {

// The JSON names of both pipelines. A new setting needs its key here, in settings_from_json and in
// to_json, besides its column in the statements below.
constexpr std::array<std::string_view, 6> kSettingsKeys = {
    "autoProcessNewFiles", "autoSyncAfterProcess", "telemetryPath", "hasSeenFileList", "installedAt", "autoSyncPaused",
};

// load_settings reads these columns by position, so their order must match its indexes and that of
// kLoadLmu.
constexpr std::string_view kLoadIbt =
    "SELECT auto_process_new_files, auto_sync_after_process, telemetry_path, has_seen_file_list, installed_at, "
    "COALESCE(auto_sync_paused, 0) FROM ibt_settings WHERE id = 1";
constexpr std::string_view kLoadLmu =
    "SELECT auto_process_new_files, auto_sync_after_process, telemetry_path, has_seen_file_list, installed_at, "
    "auto_sync_paused FROM lmu_settings WHERE id = 1";

// The first-run row. Upload after processing starts off although the
// column's declared default is on: nothing is uploaded until the user asks.
constexpr std::string_view kCreateIbt =
    "INSERT INTO ibt_settings (id, auto_process_new_files, auto_sync_after_process, telemetry_path, "
    "has_seen_file_list, installed_at, auto_sync_paused, created_at, updated_at) "
    "VALUES (1, 1, 0, NULL, 0, ?1, 0, ?1, ?1)";
constexpr std::string_view kCreateLmu =
    "INSERT INTO lmu_settings (id, auto_process_new_files, auto_sync_after_process, has_seen_file_list, "
    "auto_sync_paused, installed_at, created_at, updated_at) VALUES (1, 1, 0, 0, 0, ?1, ?1, ?1)";

// installed_at and created_at are left as they are.
constexpr std::string_view kUpdateLmu =
    "UPDATE lmu_settings SET auto_process_new_files = ?1, auto_sync_after_process = ?2, telemetry_path = ?3, "
    "has_seen_file_list = ?4, auto_sync_paused = ?5, updated_at = ?6 WHERE id = 1";
// The CASE sees has_seen_file_list as it was before this update. The first call therefore moves
// installed_at to ?1 and sets the flag; a second call finds 1, keeps installed_at and changes only
// updated_at.
constexpr std::string_view kMarkIbtFileListSeen =
    "UPDATE ibt_settings SET installed_at = CASE WHEN has_seen_file_list = 0 THEN ?1 ELSE installed_at END, "
    "has_seen_file_list = 1, updated_at = ?1 WHERE id = 1";
constexpr std::string_view kMarkLmuFileListSeen =
    "UPDATE lmu_settings SET installed_at = CASE WHEN has_seen_file_list = 0 THEN ?1 ELSE installed_at END, "
    "has_seen_file_list = 1, updated_at = ?1 WHERE id = 1";

// ?7 fills both created_at and updated_at on insert. The conflict branch leaves created_at out, so
// an existing row keeps its own.
constexpr std::string_view kSaveIbt =
    "INSERT INTO ibt_settings (id, auto_process_new_files, auto_sync_after_process, telemetry_path, "
    "has_seen_file_list, installed_at, auto_sync_paused, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
    "ON CONFLICT(id) DO UPDATE SET auto_process_new_files = excluded.auto_process_new_files, "
    "auto_sync_after_process = excluded.auto_sync_after_process, telemetry_path = excluded.telemetry_path, "
    "has_seen_file_list = excluded.has_seen_file_list, "
    "installed_at = COALESCE(ibt_settings.installed_at, excluded.installed_at), "
    "auto_sync_paused = excluded.auto_sync_paused, updated_at = excluded.updated_at";

// `select` and `create` must name the same table, and `create` takes the current time as its
// single parameter. A failed select is returned as an error and never leads to the insert.
Result<TelemetryFileSettings> load_settings(Connection& connection, std::string_view select,
                                            std::string_view create, const core::Clock& clock) {
    {
        // The block ends the life of the select statement before the insert below runs.
        auto stmt = ZV_TRY(connection.prepare(select));
        auto has_row = ZV_TRY(stmt.step());
        if (has_row) {
            TelemetryFileSettings settings;
            RowReader r(stmt);
            r.read(0, settings.auto_process_new_files);
            r.read(1, settings.auto_sync_after_process);
            r.read(2, settings.telemetry_path);
            r.read(3, settings.has_seen_file_list);
            r.read(4, settings.installed_at);
            r.read(5, settings.auto_sync_paused);
            // One check covers the six reads, so an unreadable column gives an error and not
            // partly filled settings.
            if (r.error()) return std::unexpected(*r.error());
            return settings;
        }
    }

    const std::string now = now_text(clock);
    ZV_TRY(connection.execute(create, now));
    // The new row is not read back. The member defaults of TelemetryFileSettings stand in for it,
    // so they must stay equal to the literals in kCreateIbt and kCreateLmu; only installed_at has
    // to be filled in.
    TelemetryFileSettings created;
    created.installed_at = now;
    return created;
}

// Fields are read one after another into a default-constructed struct, which is returned only when
// none of them failed. `name` is the record name given to the JSON reader.
std::expected<TelemetryFileSettings, core::JsonError> settings_from_json(const core::Json& value,
                                                                         std::string_view name) {
    const core::RecordShape shape{.name = name, .fields = kSettingsKeys, .allow_array = false, .ignore_unknown = true};
    auto record = ZV_TRY(core::Record::read(value, shape));

    TelemetryFileSettings settings;
    std::optional<core::JsonError> error;
    auto flag = [&](std::string_view key, bool& out) {
        // After the first failure the remaining reads do nothing, so that error is the one
        // returned. With both autoProcessNewFiles and hasSeenFileList malformed, the caller hears
        // of autoProcessNewFiles.
        if (error) return;
        auto v = record.get<bool>(key);
        if (v) {
            out = *v;
        } else {
            error = std::move(v.error());
        }
    };
    auto text = [&](std::string_view key, std::optional<std::string>& out) {
        if (error) return;
        auto v = record.get_optional<std::string>(key);
        if (v) {
            out = std::move(*v);
        } else {
            error = std::move(v.error());
        }
    };
    flag("autoProcessNewFiles", settings.auto_process_new_files);
    flag("autoSyncAfterProcess", settings.auto_sync_after_process);
    text("telemetryPath", settings.telemetry_path);
    flag("hasSeenFileList", settings.has_seen_file_list);
    text("installedAt", settings.installed_at);
    flag("autoSyncPaused", settings.auto_sync_paused);
    if (error) return std::unexpected(std::move(*error));
    return settings;
}

}  // namespace

// Writes the same six keys that settings_from_json reads, so the two must change together.
core::Json to_json(const TelemetryFileSettings& settings) {
    core::Json j = core::Json::object();
    j["autoProcessNewFiles"] = settings.auto_process_new_files;
    j["autoSyncAfterProcess"] = settings.auto_sync_after_process;
    j["telemetryPath"] = core::optional_json(settings.telemetry_path);
    j["hasSeenFileList"] = settings.has_seen_file_list;
    j["installedAt"] = core::optional_json(settings.installed_at);
    j["autoSyncPaused"] = settings.auto_sync_paused;
    return j;
}

std::expected<TelemetryFileSettings, core::JsonError> ibt_settings_from_json(const core::Json& value) {
    return settings_from_json(value, "IbtSettings");
}

std::expected<TelemetryFileSettings, core::JsonError> lmu_settings_from_json(const core::Json& value) {
    return settings_from_json(value, "LmuSettings");
}

Result<IbtSettings> load_ibt_settings(Connection& connection, const core::Clock& clock) {
    return load_settings(connection, kLoadIbt, kCreateIbt, clock);
}

Result<LmuSettings> load_lmu_settings(Connection& connection, const core::Clock& clock) {
    return load_settings(connection, kLoadLmu, kCreateLmu, clock);
}

Result<void> save_ibt_settings(Connection& connection, const IbtSettings& settings, const core::Clock& clock) {
    // The arguments follow ?1 to ?7 of kSaveIbt, where installed_at is ?5 and the paused flag ?6.
    ZV_TRY(connection.execute(kSaveIbt, settings.auto_process_new_files, settings.auto_sync_after_process,
                              settings.telemetry_path, settings.has_seen_file_list, settings.installed_at,
                              settings.auto_sync_paused, now_text(clock)));
    return {};
}

Result<void> update_lmu_settings(Connection& connection, const LmuSettings& settings, std::string_view now) {
    // Binds the flags as the integers 1 and 0.
    const auto flag = [](bool value) -> std::int64_t { return value ? 1 : 0; };
    // The order differs from the iRacing save: installed_at is not passed, so the paused flag is
    // ?5 and the time ?6. The number of changed rows is not looked at, so a missing row still
    // gives success.
    ZV_TRY(connection.execute(kUpdateLmu, flag(settings.auto_process_new_files),
                              flag(settings.auto_sync_after_process), settings.telemetry_path,
                              flag(settings.has_seen_file_list), flag(settings.auto_sync_paused), now));
    return {};
}

Result<void> mark_ibt_file_list_seen(Connection& connection, std::string_view now) {
    // As in the Le Mans Ultimate twin, `now` serves as both the possible new installed_at and
    // updated_at.
    ZV_TRY(connection.execute(kMarkIbtFileListSeen, now));
    return {};
}

Result<void> mark_lmu_file_list_seen(Connection& connection, std::string_view now) {
    ZV_TRY(connection.execute(kMarkLmuFileListSeen, now));
    return {};
}

}  // namespace zv::storage
