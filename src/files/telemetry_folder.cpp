/*
 * Decides whether a telemetry folder may be used, whether it looks configured, and whether a file
 * truly belongs to it. The folder check applies the text and drive rules twice, before and after
 * links are resolved, and hands on the resolved path. The configuration check looks for one entry
 * with the simulator's extension. The containment checks compare whole path components or resolved
 * parents rather than raw text. File system queries here use error codes, so failures become
 * results instead of exceptions.
 */
#include "files/telemetry_folder.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/file_events.hpp"
#include "platform/local_drive.hpp"
#include "telemetry/io_error.hpp"

namespace zv::files {

namespace fs = std::filesystem;

// A value outside the enumeration reads as "needsConfiguration".
std::string_view config_status_text(TelemetryConfigStatus status) {
    switch (status) {
        case TelemetryConfigStatus::not_installed:
            return "notInstalled";
        case TelemetryConfigStatus::configured:
            return "configured";
        case TelemetryConfigStatus::needs_configuration:
            return "needsConfiguration";
    }
    return "needsConfiguration";
}

std::expected<void, std::string> check_local_telemetry_path(std::string_view path) {
    std::string lower(path);
    // Only ASCII letters are lowered, independent of the locale, so "FILE:" and "file:" are
    // refused alike. The copy serves the prefix tests; later checks use the path as given.
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // A NUL would cut the path short in every system call that follows.
    if (lower.find("://") != std::string::npos || lower.starts_with("file:") || lower.starts_with("shell:") ||
        lower.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kNotLocalFilesystemPath));
    }
    // This follows the scheme test, so "file:x" gets the message about local paths, not the one
    // about absolute paths.
    if (!path.starts_with('/')) return std::unexpected(std::string(kNotAbsolutePath));
    if (!platform::on_local_drive(fs::path(path))) return std::unexpected(std::string(kNotOnLocalDrive));
    return {};
}

std::expected<fs::path, std::string> check_telemetry_folder(std::string_view folder) {
    ZV_TRY(check_local_telemetry_path(folder));
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(folder), error);
    // A missing folder, an unresolvable link and a path that names a file share one message.
    if (error || !fs::is_directory(canonical, error) || error) {
        return std::unexpected(std::string(kTelemetryDirectoryUnavailable));
    }
    ZV_TRY(check_local_telemetry_path(canonical.native()));
    return canonical;
}

bool is_configured_path(const std::optional<std::string>& path) { return path && !path->empty(); }

bool path_metadata_readable(const fs::path& path) {
    // fs::status follows links, so a link whose target is gone counts as not existing.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status);
}

std::expected<TelemetryConfigStatus, std::string> check_telemetry_files(const fs::path& folder,
                                                                        const TelemetryFilesLabels& labels,
                                                                        const std::shared_ptr<spdlog::logger>& logger) {
    // A missing folder is an ordinary answer, logged at debug level, not an error.
    if (!path_metadata_readable(folder)) {
        core::log::event(logger, core::log::Level::debug,
                         std::string(labels.simulator) + " telemetry directory not found at " + folder.string());
        return TelemetryConfigStatus::needs_configuration;
    }
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    // A path that names a plain file passes the metadata test above and fails here, because it
    // cannot be listed.
    if (error) {
        return std::unexpected("Failed to read telemetry directory: " +
                               telemetry::io_error_from_errno(error.value()).message);
    }
    // The first match settles it; a large folder is never listed whole.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (extension_equals_ignore_case(entry->path(), labels.extension)) {
            core::log::event(logger, labels.found_level,
                             std::string(labels.file_kind) + " files found in " + folder.string() + " \u2014 configured");
            return TelemetryConfigStatus::configured;
        }
    }
    core::log::event(logger, labels.found_level,
                     "No " + std::string(labels.file_kind) + " files found in " + folder.string());
    return TelemetryConfigStatus::needs_configuration;
}

bool telemetry_path_changed(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    const bool had = is_configured_path(before);
    const bool has = is_configured_path(after);
    if (!had && !has) return false;
    if (had != has) return true;
    // Both texts are present here, so dereferencing is defined. "/a" and "/a/" count as different,
    // whereas absent and "" have already returned false.
    return *before != *after;
}

bool lies_inside_folder(const fs::path& file, const fs::path& folder) {
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    // Refers to one of the two paths without copying. The file is not resolved here, so a caller
    // passing it through a link would get a mismatch.
    const fs::path& compared = error ? folder : canonical;
    auto file_it = file.begin();
    for (auto folder_it = compared.begin(); folder_it != compared.end(); ++folder_it, ++file_it) {
        // A trailing separator leaves an empty last component.
        if (folder_it->empty() && std::next(folder_it) == compared.end()) break;
        // The end test must come first, since a file path shorter than the folder has no component
        // left to read.
        if (file_it == file.end() || *file_it != *folder_it) return false;
    }
    // Something must remain after the folder's components: "/a/b/x" lies inside "/a/b", but "/a/b"
    // itself does not.
    return file_it != file.end();
}

bool file_stays_in_folder(const fs::path& path) {
    const fs::path folder = path.parent_path();
    // A bare name such as "x.ibt" has no parent and is refused instead of being tied to the
    // working directory.
    if (folder.empty()) return false;
    std::error_code error;
    const fs::path real_path = fs::canonical(path, error);
    if (error) return false;
    // The folder is resolved too, so a folder reached through a link still matches. A link to
    // another file in the same folder also passes, as both parents are equal.
    const fs::path real_folder = fs::canonical(folder, error);
    if (error) return false;
    // A link or junction in the folder that points elsewhere resolves to another parent.
    return fs::is_regular_file(real_path, error) && real_path.parent_path() == real_folder;
}

}  // namespace zv::files
