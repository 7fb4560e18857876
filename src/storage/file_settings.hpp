#pragma once

// The one settings row of each telemetry file pipeline (`ibt_settings` for
// iRacing, `lmu_settings` for Le Mans Ultimate, always id 1): reading it,
// creating it with first-run values when it is missing, and saving the
// iRacing row. The Le Mans Ultimate row is written by its settings command.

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

}  // namespace zv::storage
