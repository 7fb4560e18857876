#pragma once

// The queue edits of the file commands on `ibt_files` and `lmu_files`:
// skipping and unskipping rows, putting a session's source files back in the
// queue, and the discovered iRacing files modified since a cutoff. Each is
// one statement; the callers decide what a row count means.

#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The row `file_id` goes to "skipped" unless it is processing, deleted from
// the cloud or skipped already; the rows changed (0 or 1).
Result<int> skip_ibt_file_row(Connection& connection, std::string_view file_id, std::string_view now);
Result<int> skip_lmu_file_row(Connection& connection, std::string_view file_id, std::string_view now);
// A skipped row (also too large, too many laps) goes back to "discovered".
Result<int> unskip_ibt_file_row(Connection& connection, std::string_view file_id, std::string_view now);
Result<int> unskip_lmu_file_row(Connection& connection, std::string_view file_id, std::string_view now);
// Every "discovered" row goes to "skipped"; the iRacing rows keep their
// updated_at, the Le Mans Ultimate rows take `now`.
Result<int> skip_all_discovered_ibt_files(Connection& connection);
Result<int> skip_all_discovered_lmu_files(Connection& connection, std::string_view now);
// The "ready" source files of `session_id` go back to "discovered", except
// those refused as too large under the current lap contract (`marker` in
// their message).
Result<int> requeue_ready_ibt_files_of_session(Connection& connection, std::string_view session_id,
                                               std::string_view marker, std::string_view now);
Result<int> requeue_ready_lmu_files_of_session(Connection& connection, std::string_view session_id,
                                               std::string_view marker, std::string_view now);

// Le Mans Ultimate files, ready or discovered, whose stored session has a lap
// analysed before `generation` (a NULL version counts as 0): newest session
// first, then by id, at most `limit`.
struct StaleAnalysisFile {
    std::string id;
    std::string file_path;
};
Result<std::vector<StaleAnalysisFile>> stale_analysis_lmu_files(Connection& connection, std::int64_t generation,
                                                                std::int64_t limit);
// The file goes back to "discovered" for a new analysis, unless it was
// refused as too large under the current lap contract (`marker` in its
// message); the rows changed.
Result<int> requeue_lmu_file_for_analysis(Connection& connection, std::string_view file_id, std::string_view marker,
                                          std::string_view now);
// A "discovered" file that still has its session goes back to "ready"; the
// rows changed.
Result<int> settle_requeued_lmu_file(Connection& connection, std::string_view file_id, std::string_view now);

// The discovered iRacing files modified at or after `cutoff` (an RFC 3339
// text; the empty text takes them all).
struct DiscoveredRangeSummary {
    std::uint32_t files = 0;
    std::uint32_t estimated_laps = 0;
};
// A count outside 0..4,294,967,295 is out of range.
Result<DiscoveredRangeSummary> discovered_ibt_range_summary(Connection& connection, std::string_view cutoff);
Result<std::optional<std::string>> oldest_discovered_ibt_file_since(Connection& connection, std::string_view cutoff);
Result<std::optional<std::string>> newest_discovered_ibt_file_since(Connection& connection, std::string_view cutoff);
// Their ids, newest first.
Result<std::vector<std::string>> discovered_ibt_file_ids_since(Connection& connection, std::string_view cutoff);

}  // namespace zv::storage
