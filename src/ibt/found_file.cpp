/*
 * Turns paths on disk into registered rows while avoiding needless opening of recordings. The
 * index of known rows is loaded first, each file is then inspected against it, and the result is
 * registered through a database connection. The path text links the steps: it is the lookup key in
 * the index and the path handed to the registry. Inspection touches only the file system, so the
 * database is needed just for loading the index and for registering.
 */
#include "ibt/found_file.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "files/file_events.hpp"
#include "files/paths.hpp"
#include "ibt/parser.hpp"
#include "files/watch_loop.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;

using core::log::logger;

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

telemetry::IoError io_error_of(const std::error_code& ec) {
    return telemetry::io_error_from_errno(ec.value());
}

core::WallTime to_wall(fs::file_time_type t) {
    return std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

std::expected<std::vector<fs::path>, telemetry::IoError> list_ibt_files(const fs::path& folder) {
    return files::list_files_by_extension(folder, "ibt");
}

std::expected<FoundIbtFile, telemetry::IoError> inspect_ibt_file(const fs::path& path, const KnownFileIndex& index,
                                                                 const core::Clock& clock) {
    std::error_code ec;
    // Without a size there is nothing to register, so this failure ends the inspection; a failing
    // modification time or lap count further down does not.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(io_error_of(ec));

    FoundIbtFile found;
    found.path = path;
    found.path_text = files::path_text(path);
    found.size_bytes = size;

    const auto modified = fs::last_write_time(path, ec);
    core::WallTime modified_wall = clock.wall_now();
    if (!ec) {
        const core::WallTime wall = to_wall(modified);
        // Moves the epoch from 1970 back to 1601: one second after 1970 began is 10,000,000 ticks,
        // stored as 116,444,736,010,000,000. A time before 1970 is kept here as it is, though
        // modified_at then takes the clock's time.
        found.raw_modified =
            std::chrono::duration_cast<FileTimeTicks>(wall.time_since_epoch()).count() + kFileTimeUnixOffset;
        if (wall > core::WallTime{}) modified_wall = wall;
    }
    // Cut to whole seconds because the index comparison below is on this text. When the clock
    // stands in for the file's time, the text changes from one second to the next, so such a file
    // rarely counts as unchanged.
    found.modified_at =
        storage::rfc3339_text(std::chrono::floor<std::chrono::seconds>(modified_wall));

    const auto known = index.find(found.path_text);
    // Both size and time must match; a file that grew within the same second still counts as
    // changed.
    const bool unchanged = known != index.end() &&
                           static_cast<std::uint64_t>(known->second.file_size_bytes) == found.size_bytes &&
                           known->second.file_modified_at == found.modified_at;
    // The size is tested before the file is opened. A file of exactly 524,288,000 bytes is still
    // read, one byte more is not.
    if (size <= kMaxIbtFileBytes && !unchanged) {
        const auto laps = read_ibt_session_lap_count(path);
        // A count that cannot be read leaves the estimate empty without failing the inspection.
        // The limit also keeps the value within the 32-bit signed range that registration casts it
        // to.
        if (laps && *laps <= kMaxEstimatedLaps) found.estimated_laps = laps;
    }

    const fs::path name = path.filename();
    found.file_name = name.empty() ? std::string("unknown.ibt") : files::path_text(name);
    return found;
}

std::expected<FoundIbtFile, telemetry::IoError> inspect_ibt_file_unindexed(const fs::path& path,
                                                                           const core::Clock& clock) {
    // An empty index matches no path, so the lap count is read on every call for a file within the
    // size limit.
    return inspect_ibt_file(path, KnownFileIndex{}, clock);
}

storage::Result<storage::FileRegistration> register_found_file(storage::Connection& connection,
                                                              const FoundIbtFile& found, const core::Clock& clock) {
    // The registry takes a signed size, so a larger value is capped rather than turning negative.
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(found.size_bytes, std::numeric_limits<std::int64_t>::max()));
    std::optional<std::int32_t> estimate;
    if (found.estimated_laps) estimate = static_cast<std::int32_t>(*found.estimated_laps);
    auto registration = storage::register_ibt_file(connection, found.path_text, found.file_name, size,
                                                   found.modified_at, estimate, clock);
    if (!registration) return registration;

    // Only a row still at "discovered" is changed, so a file already marked too large is not
    // logged and written again each time it is found.
    if (found.size_bytes > kMaxIbtFileBytes &&
        registration->status == storage::file_status_text(storage::TelemetryFileStatus::discovered)) {
        const double megabytes = static_cast<double>(found.size_bytes) / 1'048'576.0;
        const std::uint64_t limit_mb = kMaxIbtFileBytes / 1'048'576;
        core::log::event(logger<"ibt::watcher">(), core::log::Level::warn,
                         fmt::format("Skipping IBT file > {}MB: {} ({:.0f} MB)", limit_mb, found.path_text, megabytes));
        // A file of 629,145,600 bytes gives "File too large: 600 MB (max 500 MB)".
        const std::string message = fmt::format("File too large: {:.0f} MB (max {} MB)", megabytes, limit_mb);
        // If this update fails, the caller gets the error although the registration above had
        // succeeded.
        ZV_TRY(storage::record_ibt_file_status(connection, registration->id,
                                               storage::TelemetryFileStatus::discovered,
                                               storage::TelemetryFileStatus::skipped_too_large, message,
                                               std::nullopt, clock));
    }
    return registration;
}

core::async::Task<KnownFileIndex> load_known_file_index(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    auto index = storage::ibt_file_index(*lock);
    if (!index) {
        core::log::event(logger<"ibt::watcher">(), core::log::Level::warn,
                         fmt::format("Could not read the registered IBT files: {}", index.error().text()));
        // With an empty index every file looks new, so the cost of a failed read is that lap
        // counts are read again.
        co_return KnownFileIndex{};
    }
    co_return std::move(*index);
}

}  // namespace zv::ibt
