#pragma once

// The persistent analysis cache's store: the private folder
// "analysis-private-cache" of the application data folder, held by one
// process at a time through the exclusively locked "cache.lock", and the file
// operations on its entries with their checks. The folder and every file the
// store opens are re-secured on each use (the calling user's own, owner-only
// access, no link, one name per file), the folder may hold only the lock, entry
// files and temporary files, and long work goes in 8 KiB steps under the
// caller's read budget. Blocking file work: callers run it on a blocking
// worker, under the cache state's mutex (analysis/retained_analysis).

#include "history/persistent_cache_entry.hpp"
#include "core/uuid.hpp"
#include "os/unique_fd.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history::persistent_cache {

inline constexpr std::size_t kMaxCacheEntries = 8;
inline constexpr std::uint64_t kMaxCacheTotalBytes = 33'554'432;
// The lock, eight entries and room for one entry being written.
inline constexpr std::size_t kMaxFolderNames = 10;
// Reads, writes and hashing move at most this much between budget checks.
inline constexpr std::size_t kCacheStepBytes = telemetry::kReadBudgetStepBytes;

// An opened cache. Owns the folder and lock handles; dropping it closes both
// and lets another process open the cache.
struct AnalysisCacheStore {
    std::filesystem::path path;  // the canonical data folder joined with the cache folder's name
    os::UniqueFd folder;
    os::UniqueFd lock;
    std::size_t max_entries = kMaxCacheEntries;
    // The sum of the entries' payload bytes (headers and prefixes not counted).
    std::uint64_t max_total_bytes = kMaxCacheTotalBytes;
};

struct CacheInventoryEntry {
    std::string name;
    std::uint64_t compressed_bytes = 0;
    std::int64_t last_write = 0;  // nanoseconds since the epoch

    friend bool operator==(const CacheInventoryEntry&, const CacheInventoryEntry&) = default;
};

// cancelled or deadline when the budget has ended.
std::expected<void, CacheFault> check_cache_budget(const telemetry::ReadBudget& budget);

// Opens (creating when missing) and secures the cache folder of
// `data_folder` and takes its lock. unavailable when the folder is a link,
// not owner-held, not on a local disk, holds a foreign name, or its lock is
// held by another open (another process, or this one).
std::expected<AnalysisCacheStore, CacheFault> open_analysis_cache_store(const std::filesystem::path& data_folder);

// Secures the folder handle again and requires the folder's path to still be
// a folder, not a link.
std::expected<void, CacheFault> check_analysis_cache_store(const AnalysisCacheStore& store);

// io_failure when the handle's metadata cannot be read; unavailable when the
// object is not of the expected kind, belongs to another user, is a file with
// more than one name, or cannot be made owner-only again.
std::expected<void, CacheFault> secure_cache_handle(int fd, bool folder);

// The folder's names in listing order; over_limit at an eleventh name,
// unavailable for a name that is not valid UTF-8.
std::expected<std::vector<std::string>, CacheFault> list_cache_folder(const AnalysisCacheStore& store);

// An entry (or temporary) file opened for reading and secured; none when it
// does not exist.
std::expected<std::optional<os::UniqueFd>, CacheFault> open_cache_entry_file(const AnalysisCacheStore& store,
                                                                             std::string_view name);
// A new file for writing; an existing name is unavailable.
std::expected<os::UniqueFd, CacheFault> create_cache_temp_file(const AnalysisCacheStore& store,
                                                               std::string_view name);
std::expected<void, CacheFault> write_cache_bytes(int fd, std::span<const std::uint8_t> bytes,
                                                  const telemetry::ReadBudget& budget);
std::expected<void, CacheFault> delete_cache_file(const AnalysisCacheStore& store, std::string_view name);
// Never replaces: an existing `to` is io_failure.
std::expected<void, CacheFault> rename_cache_file(const AnalysisCacheStore& store, std::string_view from,
                                                  std::string_view to);

// Commits a new entry `name`: a temporary file with a fresh name gets the
// magic, the header length, `header_json` and `payload`, is flushed to disk,
// secured again, closed and renamed to `name` (never replacing). over_limit
// for a header over 4 KiB. A temporary file that was not committed is deleted.
std::expected<void, CacheFault> write_cache_entry(const AnalysisCacheStore& store, std::string_view name,
                                                  std::string_view header_json, std::span<const std::uint8_t> payload,
                                                  const telemetry::ReadBudget& budget);

// Reads and checks an entry's prefix and header from the start of a freshly
// opened file, leaving the file just after the header: the payload is next.
std::expected<Header, CacheFault> read_cache_entry_header(int fd, const telemetry::ReadBudget& budget);

// The payload that follows the header: exactly `header.compressed_bytes`
// bytes in steps under the budget. Any failure or an early end is
// invalid_entry; an ended budget its own fault.
std::expected<std::vector<std::uint8_t>, CacheFault> read_cache_payload(int fd, const Header& header,
                                                                        const telemetry::ReadBudget& budget);

// Lower-case hex SHA-256 of `bytes`, hashed in budget steps.
std::expected<std::string, CacheFault> cache_sha256_hex(std::span<const std::uint8_t> bytes,
                                                        const telemetry::ReadBudget& budget);

// Every entry, proven (header read, name recomputed), oldest first (equal
// times by name); stale temporary files are deleted on the way. over_limit
// when the entries exceed the store's limits, misplaced_entry when a name is
// not the one its header gives.
std::expected<std::vector<CacheInventoryEntry>, CacheFault> take_cache_inventory(
    const AnalysisCacheStore& store, const telemetry::ReadBudget& budget);

// Deletes every entry and temporary file, but nothing at all unless every
// name is one the cache may hold and every file opens and secures. The
// folder and the lock stay.
std::expected<void, CacheFault> clear_analysis_cache(const AnalysisCacheStore& store,
                                                     const telemetry::ReadBudget& budget);

// Deletes the entries whose header names one of `sessions`, and every entry
// whose header is defective; temporary files are left to the next
// inventory. The number of entries deleted.
std::expected<std::size_t, CacheFault> purge_cached_sessions(const AnalysisCacheStore& store,
                                                             const std::set<core::Uuid>& sessions,
                                                             const telemetry::ReadBudget& budget);

// Whether a fault met while reading one entry means the entry itself is bad.
bool is_defective_entry_fault(CacheFault fault);

}  // namespace zv::history::persistent_cache
