#pragma once

// The front end's view of the telemetry file registry: one filtered,
// searched and sorted page of `ibt_files` or `lmu_files` with the number of
// matching rows, and the per-status counts with upload progress. Read only.

#include "core/json.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_registry.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::storage {

inline constexpr std::uint32_t kDefaultFilePageLimit = 100;

// The request for one page; the same fields for both kinds. How the kinds
// apply it differs (see query_ibt_files_page / query_lmu_files_page).
struct TelemetryFileFilter {
    std::optional<TelemetryFileStatus> status{};
    bool errors_only = false;
    bool skipped_only = false;
    // Absent: kDefaultFilePageLimit. Not clamped.
    std::optional<std::uint32_t> limit{};
    // Absent: 0.
    std::optional<std::uint32_t> offset{};
    // Looked for in file name, track and car; `%` and `_` act as LIKE wildcards.
    std::optional<std::string> search{};
    // An unknown key gives the default order.
    std::optional<std::string> sort_by{};

    friend bool operator==(const TelemetryFileFilter&, const TelemetryFileFilter&) = default;
};
using IbtFileFilter = TelemetryFileFilter;
using LmuFileFilter = TelemetryFileFilter;

// Keys status, errorsOnly, skippedOnly, limit, offset, search, sortBy.
core::Json to_json(const TelemetryFileFilter& filter);
// An object whose keys are all optional and unknown keys ignored; a status
// text outside the known statuses and a flag that is not a JSON boolean are
// refused.
std::expected<TelemetryFileFilter, core::JsonError> ibt_file_filter_from_json(const core::Json& value);
std::expected<TelemetryFileFilter, core::JsonError> lmu_file_filter_from_json(const core::Json& value);

template <class FileRecord>
struct TelemetryFilePage {
    std::vector<FileRecord> files{};
    // Rows matching the filter over all pages.
    std::uint32_t total = 0;
    // offset + limit < total.
    bool has_more = false;

    friend bool operator==(const TelemetryFilePage&, const TelemetryFilePage&) = default;
};

// Keys files, total, hasMore.
core::Json to_json(const TelemetryFilePage<IbtFileRecord>& page);
core::Json to_json(const TelemetryFilePage<LmuFileRecord>& page);

struct TelemetryFileCounts {
    std::uint32_t total = 0;
    std::uint32_t discovered = 0;
    std::uint32_t processing = 0;
    std::uint32_t ready = 0;
    std::uint32_t syncing = 0;  // always 0
    std::uint32_t synced = 0;   // always 0
    std::uint32_t parse_error = 0;
    std::uint32_t sync_error = 0;  // always 0
    std::uint32_t skipped_too_large = 0;
    std::uint32_t skipped_too_many_laps = 0;
    std::uint32_t skipped = 0;
    // iRacing only: "discovered" files modified before the pipeline was installed.
    std::uint32_t pre_install_discovered = 0;
    // Laps of "ready" files whose upload finished, and of those still waiting.
    std::uint32_t total_laps = 0;
    std::uint32_t pending_laps = 0;
    // "ready" files by upload state.
    std::uint32_t upload_pending = 0;
    std::uint32_t upload_synced = 0;
    std::uint32_t upload_stuck = 0;

    friend bool operator==(const TelemetryFileCounts&, const TelemetryFileCounts&) = default;
};

// The seventeen counts, keys in field order (total, discovered, ...,
// parseError, syncError, skippedTooLarge, ..., uploadStuck).
core::Json to_json(const TelemetryFileCounts& counts);

// iRacing: "deleted_from_cloud" rows are never listed; of errors only,
// skipped only and status the first that is set applies; default order
// file_modified_at descending; short sort keys ("date_asc", "name_desc", ...).
Result<TelemetryFilePage<IbtFileRecord>> query_ibt_files_page(Connection& connection, const IbtFileFilter& filter);
// Le Mans Ultimate: every row may be listed; every condition that is set
// applies; default order discovered_at descending; the short sort keys and
// their written-out forms ("file_name ASC", ..., "discovered_at ASC").
Result<TelemetryFilePage<LmuFileRecord>> query_lmu_files_page(Connection& connection, const LmuFileFilter& filter);

// iRacing: total counts every row but "deleted_from_cloud" ones (statuses
// outside the known list only there); the pre-install count compares with
// installed_at of the settings row.
Result<TelemetryFileCounts> count_ibt_files_by_status(Connection& connection);
// Le Mans Ultimate: an unknown status counts as "discovered"; total is the
// sum of the seven status counts; no pre-install count.
Result<TelemetryFileCounts> count_lmu_files_by_status(Connection& connection);

}  // namespace zv::storage
