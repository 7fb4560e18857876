#pragma once

// The rules both simulators' telemetry folders share: a folder must be a
// local absolute path, a configured folder is judged by the telemetry files it
// holds, and a file must really lie in the folder its path names (not a link
// to a file elsewhere).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace zv::files {

enum class TelemetryConfigStatus { not_installed, configured, needs_configuration };

// "notInstalled", "configured", "needsConfiguration".
std::string_view config_status_text(TelemetryConfigStatus status);

inline constexpr std::string_view kNotLocalFilesystemPath = "Telemetry directory must be a local filesystem path";
inline constexpr std::string_view kNotAbsolutePath = "Telemetry directory must be an absolute path";
inline constexpr std::string_view kNotOnLocalDrive = "Telemetry directory must be on a local drive";
inline constexpr std::string_view kTelemetryDirectoryUnavailable = "Telemetry directory is unavailable";

// Refuses, with the text to show, URL and "file:"/"shell:" forms, relative
// paths, and paths on a network or FUSE file system. Nothing else is
// checked: the path need not exist.
std::expected<void, std::string> check_local_telemetry_path(std::string_view path);

// The folder check before a telemetry folder is opened: the text must pass
// the local-path rule, resolve (links followed) to an existing directory, and
// that canonical directory must pass the rule again, so a link cannot lead
// onto a network share. Yields the canonical directory.
std::expected<std::filesystem::path, std::string> check_telemetry_folder(std::string_view folder);

// Absent and empty both mean that no folder is configured.
bool is_configured_path(const std::optional<std::string>& path);

// A path "exists" when its metadata can be read; it may be a file or a folder.
bool path_metadata_readable(const std::filesystem::path& path);

// How one simulator's configuration check names what it finds in its log.
struct TelemetryFilesLabels {
    std::string_view simulator;  // "iRacing telemetry directory not found at ..."
    std::string_view file_kind;  // "IBT files found in ..."
    std::string_view extension;  // compared without regard to ASCII case
    core::log::Level found_level;
};

// Steps shared by both configuration checks once the folder is known: a
// folder that cannot be examined needs configuration; otherwise the first
// entry with the extension (file or folder, subfolders not entered) means
// configured. Fails with "Failed to read telemetry directory: ...".
std::expected<TelemetryConfigStatus, std::string> check_telemetry_files(const std::filesystem::path& folder,
                                                                        const TelemetryFilesLabels& labels,
                                                                        const std::shared_ptr<spdlog::logger>& logger);

// Absent and empty both mean "not configured"; other texts compare byte for byte.
bool telemetry_path_changed(const std::optional<std::string>& before, const std::optional<std::string>& after);

// `file`, in its canonical form, lies below `folder`, compared component by
// component so that "Telemetry2/x" is not inside "Telemetry"; a trailing
// separator of the folder does not count. The folder is compared in its
// canonical form when it has one, else as given.
bool lies_inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder);

// The path names a regular file whose canonical parent is its own canonical
// folder; false on any error.
bool file_stays_in_folder(const std::filesystem::path& path);

}  // namespace zv::files
