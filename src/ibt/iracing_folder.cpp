/*
 * Works out which folder holds the .ibt files and judges whether iRacing is set up to write there.
 * The lookups build on one another, so a missing Documents folder travels up as an empty result
 * until the status check turns it into an error text. No result is kept here between calls.
 */
#include "ibt/iracing_folder.hpp"

#include "core/log.hpp"
#include "platform/documents_folder.hpp"
#include "files/telemetry_folder.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDocuments = "Could not find Documents directory";

using core::log::logger;

}  // namespace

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
    // The configured path is taken as it stands; whether it exists is not tested at this point.
    if (files::is_configured_path(configured)) return fs::path(*configured);
    return default_iracing_telemetry_dir();
}

std::expected<IracingConfigStatus, std::string> check_iracing_config(const std::optional<std::string>& configured) {
    const auto folder = resolve_iracing_telemetry_dir(configured);
    // Only the default can be absent, so a configured path never ends in this error, even without
    // a Documents folder.
    if (!folder) return std::unexpected(std::string(kNoDocuments));
    // A configured folder may lie outside Documents, so a missing iRacing folder there says
    // nothing about it and the installation test is skipped.
    if (!files::is_configured_path(configured)) {
        const auto iracing = iracing_documents_dir();
        if (!iracing) return std::unexpected(std::string(kNoDocuments));
        // This has to come before the telemetry check, which looks only at the subfolder and is
        // not handed the iRacing folder itself.
        if (!files::path_metadata_readable(*iracing)) {
            core::log::event(logger<"ibt::config">(), core::log::Level::debug, "iRacing directory not found at " + iracing->string());
            return IracingConfigStatus::not_installed;
        }
    }
    return files::check_telemetry_files(*folder, {"iRacing", "IBT", "ibt", core::log::Level::info}, logger<"ibt::config">());
}

}  // namespace zv::ibt
