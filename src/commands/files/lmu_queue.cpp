/*
 * Changes which files wait for processing by editing their rows under the database lock. Commands
 * that take a list of ids hand run_for_each_file a step that returns an error text, or none when
 * that id went through, and answer with the text it builds. The skip and retry steps try the
 * change first and read the row only when nothing changed, to tell a harmless case from a failure.
 * Pruning differs: it reads the rows, looks at the disk without the lock, then locks again to
 * delete.
 */
#include "commands/files/lmu_queue.hpp"

#include "files/file_events.hpp"
#include "storage/recordings/file_queue.hpp"
#include "storage/recordings/file_registry.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using storage::TelemetryFileStatus;

// The text of one id's failure, or none when the id went through.
using StepOutcome = std::optional<std::string>;

// The update itself decides whether the file may be skipped; the row is read only to explain an
// update that changed nothing. Both happen under the caller's lock.
StepOutcome skip_lmu_file(storage::Connection& connection, const std::string& file_id, const std::string& now) {
    auto changed = storage::skip_lmu_file_row(connection, file_id, now);
    if (!changed) return "Failed to archive LMU file: " + changed.error().text();
    if (*changed > 0) return std::nullopt;
    auto row = storage::get_lmu_file_by_id(connection, file_id);
    if (!row) return "Failed to archive LMU file: " + row.error().text();
    if (!*row) return std::string("LMU file no longer exists");
    // Skipping twice is not an error.
    if ((*row)->status == TelemetryFileStatus::skipped) return std::nullopt;
    // Reached when the row exists, was not changed and is not skipped already; the message names
    // the status that stood in the way.
    return fmt::format("LMU file cannot be archived while it is {}", storage::file_status_text((*row)->status));
}

// Works like skip_lmu_file, but a file that is already waiting is reported as a failure here,
// because it is not in an error state.
StepOutcome retry_lmu_file(storage::Connection& connection, const std::string& file_id, const core::Clock& clock) {
    auto requeued = storage::requeue_failed_lmu_file(connection, file_id, clock);
    if (!requeued) return "Failed to reset status: " + requeued.error().text();
    if (*requeued) return std::nullopt;
    auto row = storage::get_lmu_file_by_id(connection, file_id);
    if (!row) return "Database error: " + row.error().text();
    if (!*row) return "File not found: " + file_id;
    const storage::LmuFileRecord& file = **row;
    // The same lap would be refused again.
    if (file.error_code == storage::kLapTooLarge) {
        // Tested before the general message below, which would wrongly say that this file has no
        // error.
        return fmt::format("File {} has a lap too long to store locally; retrying would fail again", file.file_name);
    }
    return fmt::format("File {} is not in an error state", file.file_name);
}


// Touches only the disk and the copied rows, never the database, so it can run on the blocking
// executor without the lock.
std::vector<std::string> removed_files(const std::vector<storage::DiscoveredFile>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        if (storage::is_file_removed(row.file_path)) ids.push_back(row.id);
    }
    return ids;
}

}  // namespace

// One lock covers the whole list, so other users of the lock see it either before or after the
// change. The clock is kept by reference while the task waits for the lock, so it must outlive the
// task.
core::async::Task<std::string> skip_lmu_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                              const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    co_return run_for_each_file(file_ids,
                                [&](const std::string& id) { return skip_lmu_file(*lock, id, storage::now_text(clock)); });
}

core::async::Task<std::string> unskip_lmu_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                                const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // The return type is spelled out because the two returns, a text and nullopt, would not deduce
    // to one type. The number of changed rows is ignored, which is why an unknown id or one that
    // is not skipped counts as done.
    co_return run_for_each_file(file_ids, [&](const std::string& id) -> StepOutcome {
        auto changed = storage::unskip_lmu_file_row(*lock, id, storage::now_text(clock));
        if (!changed) return "Failed to restore LMU file: " + changed.error().text();
        return std::nullopt;
    });
}

core::async::Task<CommandReply> skip_all_discovered_lmu_files(storage::LocalDatabase database,
                                                              const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    auto changed = storage::skip_all_discovered_lmu_files(*lock, storage::now_text(clock));
    if (!changed) co_return std::unexpected(database_error_text(std::move(changed.error())));
    // The reply is a bare JSON number: 12 changed rows answer 12, and none answer 0, which is not
    // an error.
    co_return core::write_json(core::Json(static_cast<std::uint32_t>(*changed)));
}

core::async::Task<std::string> retry_failed_lmu_files(storage::LocalDatabase database,
                                                      std::vector<std::string> file_ids, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    co_return run_for_each_file(file_ids, [&](const std::string& id) { return retry_lmu_file(*lock, id, clock); });
}

core::async::Task<CommandReply> prune_missing_lmu_files(storage::LocalDatabase database,
                                                        core::async::Executor blocking) {
    // Filled inside the block below and used after it, so that the lock is released before the
    // disk is searched.
    std::vector<storage::DiscoveredFile> discovered;
    {
        auto lock = co_await database.lock_async();
        auto rows = storage::discovered_lmu_files(*lock);
        if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
        discovered = std::move(*rows);
    }
    // The disk is looked at without the lock; the delete checks the status again.
    auto find_removed = [discovered = std::move(discovered)] { return removed_files(discovered); };
    auto removed = co_await join_blocking(std::move(blocking), std::move(find_removed));
    // This reports that the disk check itself did not complete; nothing has been deleted at this
    // point.
    if (!removed) co_return std::unexpected(fmt::format("prune_missing_lmu_files join failed: {}", removed.error()));

    auto lock = co_await database.lock_async();
    // A file registered while the disk was being checked is not in this list, so it is not
    // considered until the next prune.
    auto pruned = storage::prune_discovered_files(*lock, core::SimulatorKind::lmu, *removed);
    if (!pruned) co_return std::unexpected(database_error_text(std::move(pruned.error())));
    co_return core::write_json(core::Json(*pruned));
}

}  // namespace zv::commands
