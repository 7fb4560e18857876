/*
 * Finds the folder iRacing writes its telemetry to and reports how ready it is. The status check
 * resolves the folder, asks whether iRacing is there at all when no path is configured, then
 * whether the folder exists, and last whether it holds an .ibt file. A missing folder is an
 * ordinary status; an error is returned when the Documents folder cannot be found or the telemetry
 * folder cannot be opened.
 */
#include "ibt/telemetry_folder.hpp"

#include <system_error>

#include "core/log.hpp"
#include "ibt/file_events.hpp"
#include "platform/documents_folder.hpp"
#include "telemetry/io_error.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDocuments = "Could not find Documents directory";

std::shared_ptr<spdlog::logger> logger() {
    // The function-local static is set up once, on first use, and later calls share it.
    static const auto log = core::log::target("ibt::config");
    return log;
}

bool configured_path(const std::optional<std::string>& path) {
    return path && !path->empty();
}

// Follows links, so a link to a missing target counts as missing. It does not ask for a directory:
// a plain file passes here and is caught when it is opened as a folder.
bool metadata_readable(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status);
}

}  // namespace

std::string_view iracing_config_status_text(IracingConfigStatus status) {
    switch (status) {
        case IracingConfigStatus::not_installed:
            return "notInstalled";
        case IracingConfigStatus::configured:
            return "configured";
        case IracingConfigStatus::needs_configuration:
            return "needsConfiguration";
    }
    // Reached only by a value outside the enumeration; the switch covers every named one.
    return "needsConfiguration";
}

// Only builds the path. Whether the folder exists is for the caller to test.
std::optional<fs::path> iracing_documents_dir() {
    const auto documents = platform::user_documents_dir();
    if (!documents) return std::nullopt;
    return *documents / "iRacing";
}

std::optional<fs::path> default_iracing_telemetry_dir() {
    const auto iracing = iracing_documents_dir();
    if (!iracing) return std::nullopt;
    return *iracing / "telemetry";
}

std::optional<fs::path> resolve_iracing_telemetry_dir(const std::optional<std::string>& configured) {
    if (configured_path(configured)) return fs::path(*configured);
    return default_iracing_telemetry_dir();
}

std::expected<IracingConfigStatus, std::string> check_iracing_config(const std::optional<std::string>& configured) {
    const auto folder = resolve_iracing_telemetry_dir(configured);
    if (!folder) return std::unexpected(std::string(kNoDocuments));
    // A configured folder may lie anywhere, so a missing Documents/iRacing says nothing about it
    // and the installation test is skipped.
    if (!configured_path(configured)) {
        const auto iracing = iracing_documents_dir();
        if (!iracing) return std::unexpected(std::string(kNoDocuments));
        if (!metadata_readable(*iracing)) {
            core::log::event(logger(), core::log::Level::debug, "iRacing directory not found at " + iracing->string());
            return IracingConfigStatus::not_installed;
        }
    }
    if (!metadata_readable(*folder)) {
        core::log::event(logger(), core::log::Level::debug,
                         "iRacing telemetry directory not found at " + folder->string());
        return IracingConfigStatus::needs_configuration;
    }
    std::error_code error;
    // The error_code form reports a folder that cannot be opened, or a path that is not a folder,
    // through `error` and does not throw.
    fs::directory_iterator entry(*folder, error);
    if (error) {
        return std::unexpected("Failed to read telemetry directory: " +
                               telemetry::io_error_from_errno(error.value()).message);
    }
    // The first .ibt file settles it; a large folder is never listed whole.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (extension_equals_ignore_case(entry->path(), "ibt")) {
            core::log::event(logger(), core::log::Level::info,
                             "IBT files found in " + folder->string() + " \u2014 configured");
            return IracingConfigStatus::configured;
        }
    }
    core::log::event(logger(), core::log::Level::info, "No IBT files found in " + folder->string());
    return IracingConfigStatus::needs_configuration;
}

bool telemetry_path_changed(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    const bool had = configured_path(before);
    const bool has = configured_path(after);
    if (!had && !has) return false;
    // From here on both sides are set or the function has returned, so the dereference below is
    // valid. Absent to "" gives false, and absent to "D:/ibt" gives true.
    if (had != has) return true;
    return *before != *after;
}

bool file_stays_in_folder(const fs::path& path) {
    const fs::path folder = path.parent_path();
    // A bare file name such as "a.ibt" has no parent to compare with and is refused.
    if (folder.empty()) return false;
    std::error_code error;
    const fs::path real_path = fs::canonical(path, error);
    if (error) return false;
    // The folder is resolved as well, so a telemetry folder that is itself reached through a link
    // still matches. Comparing with the unresolved folder would refuse all of its files.
    const fs::path real_folder = fs::canonical(folder, error);
    if (error) return false;
    // A link or junction in the folder that points elsewhere resolves to another parent.
    return fs::is_regular_file(real_path, error) && real_path.parent_path() == real_folder;
}

}  // namespace zv::ibt
