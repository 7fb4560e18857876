/*
 * Brings the file registry up to date with the telemetry folder in three stages. The folder is
 * resolved from the settings under the database lock, its files are listed and described on the
 * blocking executor without the lock, and the results are registered under a second hold. Disk
 * work thus does not keep other database users waiting. The clock is held by reference through all
 * stages and must outlive the task.
 */
#include "commands/files/lmu_scan.hpp"

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/watcher.hpp"
#include "storage/recordings/file_list.hpp"
#include "storage/recordings/file_settings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace zv::commands {

namespace {

namespace fs = std::filesystem;

using core::log::logger;

using LmuListing = std::expected<std::vector<lmu::LmuFileDescription>, telemetry::IoError>;

// The telemetry files directly in the folder, in the watcher's order; a file
// that vanishes or cannot be described while it is looked at is left out.
LmuListing describe_folder(const fs::path& folder, const core::Clock& clock) {
    // Failing to list the folder fails the whole scan, while a single file that cannot be
    // described is merely left out below.
    auto listed = ZV_TRY(lmu::list_lmu_telemetry_files(folder));
    std::vector<lmu::LmuFileDescription> found;
    found.reserve(listed.size());
    for (const fs::path& path : listed) {
        if (auto file = lmu::describe_lmu_file(path, clock)) found.push_back(std::move(*file));
    }
    return found;
}

}  // namespace

core::async::Task<CommandReply> scan_lmu_folder(storage::LocalDatabase database, core::async::Executor blocking,
                                                lmu::FolderSources sources, const core::Clock& clock) {
    std::optional<fs::path> folder;
    {
        auto lock = co_await database.lock_async();
        auto settings = storage::load_lmu_settings(*lock, clock);
        if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
        folder = lmu::resolve_lmu_telemetry_dir(settings->telemetry_path, sources);
    }
    if (!folder) co_return std::unexpected(std::string("Could not find LMU telemetry directory"));
    std::error_code ec;
    const auto metadata = fs::status(*folder, ec);
    // A folder whose status cannot be read is answered like a missing one. The 0 is fixed, not
    // counted: rows already waiting in "discovered" are not included.
    if (ec || !fs::exists(metadata)) co_return std::string("0");

    auto describe = [folder = *folder, &clock] { return describe_folder(folder, clock); };
    auto listing = co_await join_blocking(std::move(blocking), std::move(describe));
    // Two layers can fail: the outer result says whether the blocking job completed, the inner one
    // whether the folder could be listed. Only the inner failure is answered as a structured
    // STORAGE_ERROR.
    if (!listing) co_return std::unexpected(fmt::format("scan_lmu_folder join failed: {}", listing.error()));
    if (!*listing) {
        co_return std::unexpected(
            core::command_error_to_json(core::make_command_error("STORAGE_ERROR", listing->error().message)));
    }

    // One hold for the registrations and the count, so the count sees them all.
    auto lock = co_await database.lock_async();
    std::uint32_t inserted = 0;
    for (const lmu::LmuFileDescription& file : **listing) {
        auto registered = lmu::register_found_lmu_file(*lock, file, clock);
        if (!registered) {
            logger<"commands::lmu">()->info("[scan-lmu-folder] Failed to register {}: {}", file.file_path, registered.error().text());
            // One file that cannot be registered does not stop the others, and the scan still
            // answers with a count.
            continue;
        }
        // Files registered by an earlier scan come back without this flag, so the number is used
        // only for the log line.
        if (registered->inserted) ++inserted;
    }
    if (inserted > 0) logger<"commands::lmu">()->info("[scan-lmu-folder] Registered {} new LMU files", inserted);
    auto counts = storage::count_lmu_files_by_status(*lock);
    if (!counts) co_return std::unexpected(database_error_text(std::move(counts.error())));
    // The answer covers earlier files too: with 3 already waiting and 2 newly registered as
    // "discovered", it is 5.
    co_return core::write_json(core::Json(counts->discovered));
}

}  // namespace zv::commands
