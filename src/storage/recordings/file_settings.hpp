#pragma once

// The one settings row of each telemetry file pipeline (`ibt_settings` for
// iRacing, `lmu_settings` for Le Mans Ultimate, always id 1): reading it,
// creating it with first-run values when it is missing, saving it, and the
// mark that the file list was seen.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <expected>
#include <optional>
#include <string>

namespace zv::storage {

// The same six fields for both pipelines.
struct TelemetryFileSettings {
    bool auto_process_new_files = true;
    bool auto_sync_after_process = false;
    // Absent: the default telemetry folder.
    std::optional<std::string> telemetry_path{};
    bool has_seen_file_list = false;
    // When the pipeline first ran; files modified before it were already there.
    std::optional<std::string> installed_at{};
    bool auto_sync_paused = false;

    friend bool operator==(const TelemetryFileSettings&, const TelemetryFileSettings&) = default;
};
using IbtSettings = TelemetryFileSettings;
using LmuSettings = TelemetryFileSettings;

// Keys autoProcessNewFiles, autoSyncAfterProcess, telemetryPath,
// hasSeenFileList, installedAt, autoSyncPaused; absent texts are null.
core::Json to_json(const TelemetryFileSettings& settings);
// An object with the four flags required; telemetryPath and installedAt may
// be null or left out; unknown keys are ignored.
std::expected<TelemetryFileSettings, core::JsonError> ibt_settings_from_json(const core::Json& value);
std::expected<TelemetryFileSettings, core::JsonError> lmu_settings_from_json(const core::Json& value);

// Row 1 of ibt_settings; a missing row is created (processing on, upload
// after processing off, no folder, list not seen, not paused, installed now)
// and those values returned. A NULL paused flag reads as not paused.
Result<IbtSettings> load_ibt_settings(Connection& connection, const core::Clock& clock = system_clock());
// The same on lmu_settings, except that the paused flag must be stored (NULL
// fails the read).
Result<LmuSettings> load_lmu_settings(Connection& connection, const core::Clock& clock = system_clock());

// Inserts or updates row 1 in one statement. The flags and the folder take
// the given values (an absent folder clears it); a stored installed_at is
// never replaced or cleared, the given one only fills a NULL.
Result<void> save_ibt_settings(Connection& connection, const IbtSettings& settings,
                               const core::Clock& clock = system_clock());

// Updates the flags and the folder of row 1 of lmu_settings (installed_at
// and created_at are left as they are); a missing row is left missing.
Result<void> update_lmu_settings(Connection& connection, const LmuSettings& settings, std::string_view now);

// Sets has_seen_file_list on row 1, and installed_at to `now` when the list
// had not been seen before; a missing row is left missing.
Result<void> mark_ibt_file_list_seen(Connection& connection, std::string_view now);
Result<void> mark_lmu_file_list_seen(Connection& connection, std::string_view now);

}  // namespace zv::storage
