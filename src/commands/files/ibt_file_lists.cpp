/*
 * Answers queries about stored telemetry files as JSON text. Each command takes the database lock,
 * runs its storage queries and turns the rows into a reply, with a storage error becoming the
 * error text of the command. The date range commands first turn a number of days into a cutoff
 * text that is compared with stored times. The lap estimate copies the file list out under the
 * lock and then reads the files on a blocking executor with the lock released.
 */
#include "commands/files/ibt_file_lists.hpp"

#include "ibt/parser.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "storage/recordings/file_queue.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/lock_watch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

namespace zv::commands {

namespace {

// Stored times are RFC 3339 texts, so a cutoff before any writable time is
// the empty text, which every stored time follows.
std::string cutoff_text(std::uint32_t since_days, const core::Clock& clock) {
    return discovered_cutoff(since_days, clock).value_or("");
}

// A failed query and a query that found nothing both become JSON null, so the caller cannot tell
// them apart.
core::Json optional_text(storage::Result<std::optional<std::string>> value) {
    return value && *value ? core::Json(**value) : core::Json(nullptr);
}

// Every file counts in total_files and in exactly one of files_readable and files_locked.
struct IbtLapEstimate {
    std::uint32_t total_files = 0;
    std::uint32_t total_estimated_laps = 0;
    std::uint32_t files_readable = 0;
    std::uint32_t files_locked = 0;
};

IbtLapEstimate estimate_files(const std::vector<storage::DiscoveredFile>& files) {
    IbtLapEstimate estimate;
    estimate.total_files = static_cast<std::uint32_t>(files.size());
    for (const auto& file : files) {
        const auto laps = ibt::read_ibt_session_lap_count(file.file_path);
        // Whatever the reason a lap count cannot be read, the file counts as locked and adds no
        // laps.
        if (!laps) {
            ++estimate.files_locked;
            continue;
        }
        ++estimate.files_readable;
        // The header holds a signed count; a negative one adds nothing.
        const auto announced = static_cast<std::int32_t>(*laps);
        if (announced <= 0) continue;
        // The sum stops at the largest 32-bit value instead of wrapping: with 4294967290 laps so
        // far and 10 announced, room is 5, so only 5 are added.
        const auto room = std::numeric_limits<std::uint32_t>::max() - estimate.total_estimated_laps;
        estimate.total_estimated_laps += std::min(static_cast<std::uint32_t>(announced), room);
    }
    return estimate;
}

}  // namespace

core::async::Task<CommandReply> get_ibt_file_counts(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    // Declared after the lock, so it is destroyed first, while the lock is still held. Keep this
    // order here and in the other commands that use it.
    storage::DbHoldGuard hold("get_ibt_file_counts");
    auto counts = storage::count_ibt_files_by_status(*lock);
    if (!counts) co_return std::unexpected(database_error_text(std::move(counts.error())));
    co_return core::write_json(storage::to_json(*counts));
}

// Runs the same page query as the paginated command but sends only the records, so a caller that
// needs the total must use the other one.
core::async::Task<CommandReply> get_ibt_files(storage::LocalDatabase database, storage::IbtFileFilter filter) {
    auto lock = co_await database.lock_async();
    storage::DbHoldGuard hold("get_ibt_files");
    auto page = storage::query_ibt_files_page(*lock, filter);
    if (!page) co_return std::unexpected(database_error_text(std::move(page.error())));
    co_return ibt::serialize_ibt_file_records(page->files);
}

core::async::Task<CommandReply> get_ibt_files_paginated(storage::LocalDatabase database,
                                                        storage::IbtFileFilter filter) {
    auto lock = co_await database.lock_async();
    storage::DbHoldGuard hold("get_ibt_files_paginated");
    auto page = storage::query_ibt_files_page(*lock, filter);
    if (!page) co_return std::unexpected(database_error_text(std::move(page.error())));
    co_return core::write_json(storage::to_json(*page));
}

// The reply is plain text with no room for an error, so a failed query leaves the list empty. The
// paths are moved out under the lock and written as text after it is released.
core::async::Task<std::string> get_processed_ibt_files(storage::LocalDatabase database) {
    std::vector<std::string> paths;
    {
        auto lock = co_await database.lock_async();
        const storage::IbtFileFilter ready{.status = storage::TelemetryFileStatus::ready};
        if (auto page = storage::query_ibt_files_page(*lock, ready)) {
            for (auto& file : page->files) paths.push_back(std::move(file.file_path));
        }
    }
    co_return serialize_text_list(paths);
}

std::optional<std::string> discovered_cutoff(std::uint32_t since_days, const core::Clock& clock) {
    using std::chrono::seconds;
    const auto now = clock.wall_now();
    // Widened before multiplying, because 49711 days already exceed 32 bits in seconds. Seven days
    // give 604800.
    const std::int64_t back = std::int64_t{since_days} * 86'400;
    // Seconds between the earliest time the clock type can hold and now. Rounding now down and the
    // earliest time up can only make this span shorter, never longer than it really is.
    const std::int64_t available = std::chrono::floor<seconds>(now.time_since_epoch()).count() -
                                   std::chrono::ceil<seconds>(core::WallTime::min().time_since_epoch()).count();
    // Reaching exactly the earliest time counts as too far back as well.
    if (back >= available) return std::nullopt;
    return storage::rfc3339_text(now - seconds(back));
}

core::async::Task<CommandReply> get_files_by_date_range(storage::LocalDatabase database, std::uint32_t since_days,
                                                        const core::Clock& clock) {
    // Computed before waiting for the lock, so a long wait does not move the cutoff. The same text
    // then serves all three queries.
    const std::string cutoff = cutoff_text(since_days, clock);
    // Held until the reply is built, so the count, the oldest and the newest file are read under
    // one lock.
    auto lock = co_await database.lock_async();
    core::Json out = core::Json::object();
    {
        auto summary = storage::discovered_ibt_range_summary(*lock, cutoff);
        if (!summary) co_return std::unexpected(database_error_text(std::move(summary.error())));
        out["fileCount"] = summary->files;
        out["estimatedLaps"] = summary->estimated_laps;
    }
    // Only a failed summary fails the command. If this query or the next one fails, its field is
    // null and the rest of the reply still goes out.
    out["oldestFile"] = optional_text(storage::oldest_discovered_ibt_file_since(*lock, cutoff));
    out["newestFile"] = optional_text(storage::newest_discovered_ibt_file_since(*lock, cutoff));
    co_return core::write_json(out);
}

// Uses the same cutoff rule as the date range summary, so the same number of days at the same
// moment selects by the same limit. A span too long for the calendar selects from the empty text
// onwards.
core::async::Task<CommandReply> get_discovered_file_ids_by_date_range(storage::LocalDatabase database,
                                                                      std::uint32_t since_days,
                                                                      const core::Clock& clock) {
    const std::string cutoff = cutoff_text(since_days, clock);
    auto lock = co_await database.lock_async();
    auto ids = storage::discovered_ibt_file_ids_since(*lock, cutoff);
    if (!ids) co_return std::unexpected(database_error_text(std::move(ids.error())));
    co_return serialize_text_list(*ids);
}

core::async::Task<CommandReply> estimate_ibt_laps(storage::LocalDatabase database, core::async::Executor blocking) {
    std::vector<storage::DiscoveredFile> files;
    {
        auto lock = co_await database.lock_async();
        auto discovered = storage::discovered_ibt_files(*lock);
        if (!discovered) co_return std::unexpected(database_error_text(std::move(discovered.error())));
        // Moved out so that the list outlives the lock, which ends with this block. Opening many
        // files while holding it would keep other database users waiting.
        files = std::move(*discovered);
    }
    // The closure owns the list, so the work on the executor does not depend on this coroutine's
    // variables.
    auto read = [files = std::move(files)] { return estimate_files(files); };
    auto estimate = co_await join_blocking(std::move(blocking), std::move(read));
    // This error means the blocking work itself did not finish. Single files that cannot be read
    // never end up here; they are counted in filesLocked.
    if (!estimate) co_return std::unexpected(fmt::format("estimate_ibt_laps join failed: {}", estimate.error()));
    core::Json out = core::Json::object();
    out["totalFiles"] = estimate->total_files;
    out["totalEstimatedLaps"] = estimate->total_estimated_laps;
    out["filesReadable"] = estimate->files_readable;
    out["filesLocked"] = estimate->files_locked;
    co_return core::write_json(out);
}

}  // namespace zv::commands
