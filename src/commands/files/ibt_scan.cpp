/*
 * Brings the file rows in line with what lies in the iRacing telemetry folder. The scan alternates
 * between short database reads under the lock and disk work on the blocking executor without it,
 * so slow disks do not hold up other database users. It reads the configured path, then the index
 * of known files, lists the folder, reads the discovered rows and tests which of their files are
 * gone. Only then does it take the lock once more to prune and register, and it answers the number
 * of new rows.
 */
#include "commands/files/ibt_scan.hpp"

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "ibt/found_file.hpp"
#include "files/telemetry_folder.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "ibt/iracing_folder.hpp"
#include "core/try.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace zv::commands {

namespace {

namespace fs = std::filesystem;

using core::log::logger;

using Listing = std::expected<std::vector<ibt::FoundIbtFile>, telemetry::IoError>;

// The .ibt files directly in the folder; a registered file whose size and
// time are unchanged is not opened again for its lap estimate. A file that
// vanishes while it is looked at is left out.
Listing describe_folder(const fs::path& folder, const ibt::KnownFileIndex& index, const core::Clock& clock) {
    // A folder that cannot be listed ends the function here with the IoError, whereas a single
    // file that yields nothing below is merely left out.
    auto listed = ZV_TRY(ibt::list_ibt_files(folder));
    std::vector<ibt::FoundIbtFile> found;
    found.reserve(listed.size());
    for (const fs::path& path : listed) {
        if (auto file = ibt::inspect_ibt_file(path, index, clock)) found.push_back(std::move(*file));
    }
    return found;
}

// Tests each row's own path instead of looking it up in the folder listing. A file that exists
// outside the scanned folder, say after the folder setting changed, is therefore not taken for
// missing just because the listing lacks it.
std::vector<std::string> missing_rows(const std::vector<storage::DiscoveredFile>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        if (storage::is_file_removed(row.file_path)) ids.push_back(row.id);
    }
    return ids;
}

std::string join_failure(const std::string& reason) { return fmt::format("scan_ibt_folder join failed: {}", reason); }

}  // namespace

core::async::Task<CommandReply> scan_ibt_folder(storage::LocalDatabase database, core::async::Executor blocking,
                                                const core::Clock& clock) {
    // Declared outside the block so that the path outlives the lock, which is released at the
    // closing brace before any disk access.
    std::optional<std::string> configured;
    {
        auto lock = co_await database.lock_async();
        auto settings = storage::load_ibt_settings(*lock, clock);
        if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
        configured = std::move(settings->telemetry_path);
    }
    const auto folder = ibt::resolve_iracing_telemetry_dir(configured);
    if (!folder) co_return std::unexpected(std::string("Could not find telemetry directory"));
    std::error_code ec;
    // A folder that does not exist, or whose existence cannot be determined, is a normal empty
    // scan and answers 0. Returning here also means that no rows are pruned.
    if (!fs::exists(*folder, ec) || ec) co_return std::string("0");

    ibt::KnownFileIndex index;
    {
        auto lock = co_await database.lock_async();
        auto known = storage::ibt_file_index(*lock);
        if (!known) co_return std::unexpected(database_error_text(std::move(known.error())));
        index = std::move(*known);
    }
    // Folder and index are owned by the closure because it runs on another executor; the clock is
    // only referenced and must outlive the scan.
    auto describe = [folder = *folder, index = std::move(index), &clock] { return describe_folder(folder, index, clock); };
    auto listing = co_await join_blocking(blocking, std::move(describe));
    if (!listing) co_return std::unexpected(join_failure(listing.error()));
    // The outer layer, checked above, is a failed join of the blocking job; this inner one is the
    // folder listing's own error, reported as JSON with a code.
    if (!*listing) {
        co_return std::unexpected(
            core::command_error_to_json(core::make_command_error("STORAGE_ERROR", listing->error().message)));
    }

    // Copied out under a short lock, since testing every path touches the disk again.
    std::vector<storage::DiscoveredFile> discovered;
    {
        auto lock = co_await database.lock_async();
        auto rows = storage::discovered_ibt_files(*lock);
        if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
        discovered = std::move(*rows);
    }
    auto find_missing = [discovered = std::move(discovered)] { return missing_rows(discovered); };
    auto missing = co_await join_blocking(blocking, std::move(find_missing));
    if (!missing) co_return std::unexpected(join_failure(missing.error()));

    // One hold for all writes, so the watcher's own changes never fall between them.
    auto lock = co_await database.lock_async();
    // Pruning is a side task: when it fails, the failure is logged and registration still goes
    // ahead.
    if (!missing->empty()) {
        auto pruned = storage::prune_discovered_files(*lock, core::SimulatorKind::iracing, *missing);
        if (!pruned) {
            logger<"commands::ibt">()->warn("[scan-folder] Failed to prune missing files: {}", pruned.error().text());
        } else if (*pruned > 0) {
            logger<"commands::ibt">()->info("[scan-folder] Pruned {} missing IBT file records", *pruned);
        }
    }
    std::uint32_t inserted = 0;
    for (const ibt::FoundIbtFile& found : **listing) {
        auto registered = ibt::register_found_file(*lock, found, clock);
        // One file that cannot be registered does not stop the others; it is logged and left out
        // of the count.
        if (!registered) {
            logger<"commands::ibt">()->warn("[scan-folder] Failed to register {}: {}", found.path_text, registered.error().text());
            continue;
        }
        // Known files are passed to registration as well but do not count: five files found, two
        // of them new, answer 2.
        if (registered->inserted) ++inserted;
    }
    co_return core::write_json(core::Json(inserted));
}

}  // namespace zv::commands
