#pragma once

// An .ibt file as the watcher finds it on disk, and its registration: listing
// the telemetry folder, reading a file's size, modification time and lap
// estimate, and registering (or refreshing) its `ibt_files` row with the size
// rule applied.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"
#include "telemetry/io_error.hpp"

namespace zv::ibt {

// Files above this (500 MiB) are registered but never processed.
inline constexpr std::uint64_t kMaxIbtFileBytes = 524'288'000;
// Lap estimates above this are taken as nonsense and dropped.
inline constexpr std::uint32_t kMaxEstimatedLaps = 100'000;

struct FoundIbtFile {
    std::filesystem::path path;
    std::string path_text;  // the path as text, invalid characters replaced
    std::string file_name;  // "unknown.ibt" when the path has none
    std::uint64_t size_bytes = 0;
    std::string modified_at;  // RFC 3339, whole seconds, UTC
    // The modification time as a Windows file time (100 ns units since
    // 1601-01-01 UTC); absent when the file system gives none.
    std::optional<std::int64_t> raw_modified;
    std::optional<std::uint32_t> estimated_laps;

    bool operator==(const FoundIbtFile&) const = default;
};

// Every registered row: path -> size and modification text.
using KnownFileIndex = std::unordered_map<std::string, storage::FileIndexEntry>;


// The entries directly in `folder` whose extension is "ibt" in any letter
// case; unreadable entries are skipped. Newest modification first, entries
// without a modification time last.
std::expected<std::vector<std::filesystem::path>, telemetry::IoError> list_ibt_files(
    const std::filesystem::path& folder);

// Size and modification time of the file, and its lap estimate unless the
// index already holds it unchanged or it is over the size limit. A time
// before 1970 (or none) is replaced by `clock`'s current time.
std::expected<FoundIbtFile, telemetry::IoError> inspect_ibt_file(const std::filesystem::path& path,
                                                                 const KnownFileIndex& index,
                                                                 const core::Clock& clock = storage::system_clock());
std::expected<FoundIbtFile, telemetry::IoError> inspect_ibt_file_unindexed(
    const std::filesystem::path& path, const core::Clock& clock = storage::system_clock());

// Registers or refreshes the row; a file over 500 MiB whose row is
// "discovered" becomes "skipped_too_large". Gives the row as it was read
// before that change, with its inserted flag.
storage::Result<storage::FileRegistration> register_found_file(storage::Connection& connection,
                                                              const FoundIbtFile& found,
                                                              const core::Clock& clock = storage::system_clock());

// The index of every registered row; empty (after a warning) when it cannot be read.
core::async::Task<KnownFileIndex> load_known_file_index(storage::LocalDatabase database);

}  // namespace zv::ibt
