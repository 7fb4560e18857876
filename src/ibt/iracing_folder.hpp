#pragma once

// Where iRacing writes its .ibt files: the folder the user configured, else
// "iRacing/telemetry" under the Documents folder, and whether iRacing is
// installed and writing there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/telemetry_folder.hpp"

namespace zv::ibt {

using IracingConfigStatus = files::TelemetryConfigStatus;

inline std::string_view iracing_config_status_text(IracingConfigStatus status) {
    return files::config_status_text(status);
}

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

}  // namespace zv::ibt
