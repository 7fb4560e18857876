/*
 * Answers queries about the telemetry files registered in the local database: counts by status,
 * filtered lists, the files modified in the last days, and a lap estimate. The reads query under
 * the database lock and write their result as JSON text. The two date reads share one cutoff and
 * compare times as text. The lap estimate takes the file list under the lock, lets the lock go,
 * and only then reads the files on the blocking executor.
 */
#include "commands/ibt_file_lists.hpp"

#include "ibt/parser.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "storage/file_registry.hpp"
#include "storage/lock_watch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

namespace zv::commands {

namespace {

// Aggregates without grouping yield one row even when no file matches. SUM is then NULL, which
// COALESCE turns into 0 so that the column still reads as an integer.
constexpr std::string_view kRangeSummary =
    "SELECT COUNT(*), COALESCE(SUM(estimated_laps), 0) FROM ibt_files WHERE status = 'discovered' AND "
    "file_modified_at >= ?1";
constexpr std::string_view kRangeOldest =
    "SELECT MIN(file_modified_at) FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1";
constexpr std::string_view kRangeNewest =
    "SELECT MAX(file_modified_at) FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1";
constexpr std::string_view kRangeIds =
    "SELECT id FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1 ORDER BY file_modified_at DESC";

// Stored times are RFC 3339 texts, so a cutoff before any writable time is
// the empty text, which every stored time follows.
std::string cutoff_text(std::uint32_t since_days, const core::Clock& clock) {
    return discovered_cutoff(since_days, clock).value_or("");
}

// The column is read as a signed 64-bit value, while the reply holds 32-bit counts. A negative
// value or one above 4294967295 becomes an out-of-range error; a plain cast would turn 4294967296
// into 0.
storage::Result<std::uint32_t> count_u32(const storage::Statement& row, int column) {
    auto value = row.get<std::int64_t>(column);
    if (!value) return std::unexpected(value.error());
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            storage::DatabaseError::other(storage::OtherErrorKind::out_of_range, fmt::format("{} does not fit", *value)));
    }
    return static_cast<std::uint32_t>(*value);
}

// A failed query and a NULL (no matching file) both become null, so the oldest and newest times
// cannot make the whole reply fail.
core::Json optional_text(storage::Result<std::optional<std::string>> value) {
    return value && *value ? core::Json(**value) : core::Json(nullptr);
}

// Each file lands in either files_readable or files_locked, so the two add up to total_files. The
// locked count takes in any file whose lap count could not be read, whatever the reason.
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
        if (!laps) {
            ++estimate.files_locked;
            continue;
        }
        ++estimate.files_readable;
        // The header holds a signed count; a negative one adds nothing.
        const auto announced = static_cast<std::int32_t>(*laps);
        if (announced <= 0) continue;
        // The sum stops at the 32-bit maximum instead of wrapping: with 4294967290 laps so far the
        // room is 5, and a file with 8 laps adds only 5.
        const auto room = std::numeric_limits<std::uint32_t>::max() - estimate.total_estimated_laps;
        estimate.total_estimated_laps += std::min(static_cast<std::uint32_t>(announced), room);
    }
    return estimate;
}

}  // namespace

core::async::Task<CommandReply> get_ibt_file_counts(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    // Made after the lock is taken and destroyed before it is released, so its lifetime covers the
    // hold and not the wait.
    storage::DbHoldGuard hold("get_ibt_file_counts");
    auto counts = storage::count_ibt_files_by_status(*lock);
    if (!counts) co_return std::unexpected(database_error_text(std::move(counts.error())));
    co_return core::write_json(storage::to_json(*counts));
}

core::async::Task<CommandReply> get_ibt_files(storage::LocalDatabase database, storage::IbtFileFilter filter) {
    auto lock = co_await database.lock_async();
    storage::DbHoldGuard hold("get_ibt_files");
    auto page = storage::query_ibt_files_page(*lock, filter);
    if (!page) co_return std::unexpected(database_error_text(std::move(page.error())));
    // Sends only the page's records; get_ibt_files_paginated runs the same query and sends the
    // page object.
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

core::async::Task<std::string> get_processed_ibt_files(storage::LocalDatabase database) {
    std::vector<std::string> paths;
    {
        auto lock = co_await database.lock_async();
        const storage::IbtFileFilter ready{.status = storage::TelemetryFileStatus::ready};
        // This read has no error to return: a failed query leaves the list empty.
        if (auto page = storage::query_ibt_files_page(*lock, ready)) {
            for (auto& file : page->files) paths.push_back(std::move(file.file_path));
        }
    }
    co_return serialize_text_list(paths);
}

// Gives the time `since_days` days before now, or nothing when that would reach the earliest time
// WallTime can hold or go past it. Seven days goes back 604800 seconds.
std::optional<std::string> discovered_cutoff(std::uint32_t since_days, const core::Clock& clock) {
    using std::chrono::seconds;
    const auto now = clock.wall_now();
    // Widened before multiplying: 50000 days is 4320000000 seconds, more than 32 bits can hold.
    const std::int64_t back = std::int64_t{since_days} * 86'400;
    // Now is rounded down and the minimum up, so the available seconds are never overstated and
    // the subtraction below stays in range.
    const std::int64_t available = std::chrono::floor<seconds>(now.time_since_epoch()).count() -
                                   std::chrono::ceil<seconds>(core::WallTime::min().time_since_epoch()).count();
    if (back >= available) return std::nullopt;
    return storage::rfc3339_text(now - seconds(back));
}

core::async::Task<CommandReply> get_files_by_date_range(storage::LocalDatabase database, std::uint32_t since_days,
                                                        const core::Clock& clock) {
    // Fixed before waiting for the lock, so a long wait does not move the window, and the three
    // queries below share one limit.
    const std::string cutoff = cutoff_text(since_days, clock);
    auto lock = co_await database.lock_async();
    core::Json out = core::Json::object();
    {
        auto row = lock->prepare(kRangeSummary);
        if (!row) co_return std::unexpected(database_error_text(std::move(row.error())));
        if (auto bound = row->bind_all(cutoff); !bound) co_return std::unexpected(database_error_text(bound.error()));
        auto stepped = row->step();
        if (!stepped) co_return std::unexpected(database_error_text(std::move(stepped.error())));
        auto files = count_u32(*row, 0);
        if (!files) co_return std::unexpected(database_error_text(std::move(files.error())));
        auto laps = count_u32(*row, 1);
        if (!laps) co_return std::unexpected(database_error_text(std::move(laps.error())));
        out["fileCount"] = *files;
        out["estimatedLaps"] = *laps;
    }
    out["oldestFile"] = optional_text(lock->query_value<std::optional<std::string>>(kRangeOldest, cutoff));
    out["newestFile"] = optional_text(lock->query_value<std::optional<std::string>>(kRangeNewest, cutoff));
    co_return core::write_json(out);
}

core::async::Task<CommandReply> get_discovered_file_ids_by_date_range(storage::LocalDatabase database,
                                                                      std::uint32_t since_days,
                                                                      const core::Clock& clock) {
    const std::string cutoff = cutoff_text(since_days, clock);
    std::vector<std::string> ids;
    auto lock = co_await database.lock_async();
    auto rows = lock->prepare(kRangeIds);
    if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
    if (auto bound = rows->bind_all(cutoff); !bound) co_return std::unexpected(database_error_text(bound.error()));
    while (true) {
        auto more = rows->step();
        if (!more) co_return std::unexpected(database_error_text(std::move(more.error())));
        // False marks the end of the rows. An error before that drops the ids gathered so far and
        // fails the whole read.
        if (!*more) break;
        auto id = rows->get<std::string>(0);
        if (!id) co_return std::unexpected(database_error_text(std::move(id.error())));
        ids.push_back(std::move(*id));
    }
    co_return serialize_text_list(ids);
}

core::async::Task<CommandReply> estimate_ibt_laps(storage::LocalDatabase database, core::async::Executor blocking) {
    std::vector<storage::DiscoveredFile> files;
    {
        auto lock = co_await database.lock_async();
        auto discovered = storage::discovered_ibt_files(*lock);
        if (!discovered) co_return std::unexpected(database_error_text(std::move(discovered.error())));
        files = std::move(*discovered);
    }
    // The lock went with the block above, so slow file reads do not keep other database users
    // waiting. The closure owns the list because it runs on another executor.
    auto read = [files = std::move(files)] { return estimate_files(files); };
    auto estimate = co_await join_blocking(std::move(blocking), std::move(read));
    // Reached when the blocking task itself fails; a file that cannot be read is counted in the
    // estimate instead.
    if (!estimate) co_return std::unexpected(fmt::format("estimate_ibt_laps join failed: {}", estimate.error()));
    core::Json out = core::Json::object();
    out["totalFiles"] = estimate->total_files;
    out["totalEstimatedLaps"] = estimate->total_estimated_laps;
    out["filesReadable"] = estimate->files_readable;
    out["filesLocked"] = estimate->files_locked;
    co_return core::write_json(out);
}

}  // namespace zv::commands
