#pragma once

// Where Le Mans Ultimate writes its .duckdb telemetry files: the folder the
// user configured, else the first Steam library that holds the game's
// telemetry folder, else "Le Mans Ultimate/Telemetry" under the Documents
// folder; and whether the game is installed and writing there.
//
// Synchronous file-system work (metadata queries, small text reads, one
// directory listing); run check_lmu_config on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/telemetry_folder.hpp"
#include "telemetry/io_error.hpp"

namespace zv::lmu {

// The folder checks of both simulators share their rules and answers.
using LmuConfigStatus = files::TelemetryConfigStatus;

// "notInstalled", "configured", "needsConfiguration".
std::string_view lmu_config_status_text(LmuConfigStatus status);

// Where the search looks. The platform supplies both; tests pass their own.
struct FolderSources {
    std::vector<std::filesystem::path> steam_roots;  // fixed Steam roots, searched in this order
    std::optional<std::filesystem::path> documents;  // the user's Documents folder
};

// The Steam roots and Documents folder of this machine.
FolderSources platform_folder_sources();

// The fixed roots, then the local libraries listed in each fixed root's
// steamapps/libraryfolders.vdf that are not already in the list.
std::vector<std::filesystem::path> steam_library_roots(const FolderSources& sources = platform_folder_sources());

// The first Steam library holding the game's telemetry folder, else
// Documents/Le Mans Ultimate/Telemetry whether or not it exists yet; none
// only without a Documents folder.
std::optional<std::filesystem::path> default_lmu_telemetry_dir(const FolderSources& sources = platform_folder_sources());

// The configured path as given when it is present and not empty, else the default.
std::optional<std::filesystem::path> resolve_lmu_telemetry_dir(const std::optional<std::string>& configured,
                                                               const FolderSources& sources = platform_folder_sources());

// Without a configured path, no game installation means not installed; a
// telemetry folder that is missing or holds no .duckdb entry (subfolders are
// not entered) needs configuration. Fails with "Could not find Documents
// directory" or "Failed to read telemetry directory: ...".
std::expected<LmuConfigStatus, std::string> check_lmu_config(const std::optional<std::string>& configured,
                                                             const FolderSources& sources = platform_folder_sources());

// The extension of the game's telemetry files, matched in any letter case.
inline constexpr std::string_view kLmuTelemetryExtension = "duckdb";

// The .duckdb files directly in `folder` ("duckdb" in any letter case),
// newest first, files without a modification time last; unreadable entries
// are skipped. Fails with the system error when the folder cannot be listed.
std::expected<std::vector<std::filesystem::path>, telemetry::IoError> list_lmu_telemetry_files(
    const std::filesystem::path& folder);

}  // namespace zv::lmu
