/*
 * Finds the folder to watch for telemetry and judges whether the game is set up to write there.
 * Known Steam roots are first widened with the libraries they list, then searched in order, with
 * the Documents folder as the fallback. A configured path bypasses that search entirely. The
 * search functions take their starting points as arguments and keep no state, so results follow
 * from those arguments and the file system at the time of the call.
 */
#include "lmu/config.hpp"

#include <algorithm>

#include "core/log_fmt.hpp"
#include "files/telemetry_folder.hpp"
#include "files/watch_loop.hpp"
#include "lmu/internal/library_folders.hpp"
#include "platform/documents_folder.hpp"
#include "platform/steam_roots.hpp"

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDocuments = "Could not find Documents directory";

// Under a Steam root.
constexpr std::string_view kSteamTelemetry = "steamapps/common/Le Mans Ultimate/UserData/Telemetry";
constexpr std::string_view kSteamInstallation = "steamapps/common/Le Mans Ultimate";
// Under the Documents folder.
constexpr std::string_view kDocumentsInstallation = "Le Mans Ultimate";
constexpr std::string_view kDocumentsTelemetry = "Telemetry";

using core::log::logger;

void debug(const std::string& message) { core::log::event(logger<"lmu::config">(), core::log::Level::debug, message); }

// The order of the roots decides: when several hold the relative path, the earliest one wins.
// Nothing is returned if its metadata can be read under none of them.
std::optional<fs::path> first_existing_under(const std::vector<fs::path>& roots, std::string_view relative) {
    for (const fs::path& root : roots) {
        fs::path candidate = root / relative;
        if (files::path_metadata_readable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> default_dir_among(const std::vector<fs::path>& roots,
                                          const std::optional<fs::path>& documents) {
    // Steam is asked before Documents, so a telemetry folder in a library wins even if one exists
    // under Documents too.
    if (auto found = first_existing_under(roots, kSteamTelemetry)) {
        debug("Found LMU telemetry in Steam path: " + found->string());
        return found;
    }
    if (!documents) return std::nullopt;
    // Even a folder that does not exist yet is the answer: a fresh
    // installation still gets a folder to watch.
    fs::path folder = *documents / kDocumentsInstallation / kDocumentsTelemetry;
    if (files::path_metadata_readable(folder)) debug("Found LMU telemetry in Documents: " + folder.string());
    return folder;
}

}  // namespace

std::string_view lmu_config_status_text(LmuConfigStatus status) { return files::config_status_text(status); }

FolderSources platform_folder_sources() { return {platform::steam_roots(), platform::user_documents_dir()}; }

std::vector<fs::path> steam_library_roots(const FolderSources& sources) {
    std::vector<fs::path> roots = sources.steam_roots;
    // Only the fixed roots' files are read; a library's own file is not.
    for (const fs::path& root : sources.steam_roots) {
        const auto text = read_library_file(root / "steamapps" / "libraryfolders.vdf");
        // A root without a usable library file still stays in the list itself; it just adds no
        // others.
        if (!text) continue;
        for (const std::string& library : parse_library_folders(*text)) {
            if (!files::check_local_telemetry_path(library)) {
                debug("Ignoring non-local Steam library " + library);
                continue;
            }
            fs::path path(library);
            // Steam can list a root in that root's own file. With roots {A} and a file naming A
            // and B, the result is {A, B}, with the fixed roots still in front.
            if (std::ranges::find(roots, path) == roots.end()) roots.push_back(std::move(path));
        }
    }
    return roots;
}

std::optional<fs::path> default_lmu_telemetry_dir(const FolderSources& sources) {
    return default_dir_among(steam_library_roots(sources), sources.documents);
}

std::optional<fs::path> resolve_lmu_telemetry_dir(const std::optional<std::string>& configured,
                                                  const FolderSources& sources) {
    // The configured path is not tested here, so a caller can receive a folder that does not
    // exist.
    if (files::is_configured_path(configured)) return fs::path(*configured);
    return default_lmu_telemetry_dir(sources);
}

std::expected<LmuConfigStatus, std::string> check_lmu_config(const std::optional<std::string>& configured,
                                                            const FolderSources& sources) {
    // A configured folder is judged on its contents alone; whether the game is installed is not
    // asked, so this branch does not answer not_installed itself.
    if (files::is_configured_path(configured)) {
        return files::check_telemetry_files(fs::path(*configured), {"LMU", "DuckDB", "duckdb", core::log::Level::debug},
                                          logger<"lmu::config">());
    }
    // The library files are read once for both questions.
    const std::vector<fs::path> roots = steam_library_roots(sources);
    const auto folder = default_dir_among(roots, sources.documents);
    if (!folder) return std::unexpected(std::string(kNoDocuments));
    // The installation is looked up separately from the telemetry folder, because a game that has
    // not yet written telemetry has the first without the second.
    auto installation = first_existing_under(roots, kSteamInstallation);
    if (!installation) {
        // A folder found under a Steam root does not imply that Documents is known, so this must
        // be tested before the value is used.
        if (!sources.documents) return std::unexpected(std::string(kNoDocuments));
        installation = *sources.documents / kDocumentsInstallation;
    }
    // This decides for the Documents path, which was only assembled above; a Steam installation
    // has already passed the same test.
    if (!files::path_metadata_readable(*installation)) {
        debug("LMU directory not found at " + installation->string());
        return LmuConfigStatus::not_installed;
    }
    return files::check_telemetry_files(*folder, {"LMU", "DuckDB", "duckdb", core::log::Level::debug}, logger<"lmu::config">());
}

std::expected<std::vector<fs::path>, telemetry::IoError> list_lmu_telemetry_files(const fs::path& folder) {
    return files::list_files_by_extension(folder, kLmuTelemetryExtension);
}

}  // namespace zv::lmu
