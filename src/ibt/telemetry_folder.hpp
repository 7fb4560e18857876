#pragma once

// Where iRacing writes its .ibt files: the folder the user configured, else
// "iRacing/telemetry" under the Documents folder; whether iRacing is installed
// and writing there; and whether a file really lies in the folder its path
// names (not a link to a file elsewhere).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::ibt {

enum class IracingConfigStatus { not_installed, configured, needs_configuration };

// "notInstalled", "configured", "needsConfiguration".
std::string_view iracing_config_status_text(IracingConfigStatus status);

// Documents/iRacing; none without a Documents folder.
std::optional<std::filesystem::path> iracing_documents_dir();
// Documents/iRacing/telemetry; none without a Documents folder.
std::optional<std::filesystem::path> default_iracing_telemetry_dir();
// The configured path when it is present and not empty, else the default.
std::optional<std::filesystem::path> resolve_iracing_telemetry_dir(const std::optional<std::string>& configured);

// Without a configured path, no iRacing folder means not installed; a
// telemetry folder that is missing or holds no .ibt file (subfolders are not
// entered) needs configuration. Fails with "Could not find Documents
// directory" or "Failed to read telemetry directory: ...".
std::expected<IracingConfigStatus, std::string> check_iracing_config(const std::optional<std::string>& configured);

// Absent and empty both mean "not configured"; other texts compare byte for byte.
bool telemetry_path_changed(const std::optional<std::string>& before, const std::optional<std::string>& after);

// The path names a regular file whose canonical parent is its own canonical
// folder; false on any error.
bool file_stays_in_folder(const std::filesystem::path& path);

}  // namespace zv::ibt
