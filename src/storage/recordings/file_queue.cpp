/*
 * Moves telemetry files between statuses and reports on the files waiting to be processed. Each
 * change is a single UPDATE whose WHERE clause names the statuses it may start from, so check and
 * change cannot be separated, and a row in another status is left alone without an error. For
 * renewed analysis, stale_analysis_lmu_files picks the files, requeue_lmu_file_for_analysis puts
 * one back to "discovered", and settle_requeued_lmu_file returns it to "ready" if it is still
 * waiting afterwards. The times to store are supplied by the caller.
 */
#include "storage/recordings/file_queue.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace zv::storage {

namespace {

// A file being processed keeps its status, and one already skipped keeps its updated_at. A file
// skipped as too large does match, becomes plainly "skipped" and loses its error text.
constexpr std::string_view kSkipIbtFile =
    "UPDATE ibt_files SET status = 'skipped', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND status NOT IN ('processing', 'deleted_from_cloud', 'skipped')";
// Takes no parameters and changes the status alone, so updated_at and the error columns keep their
// values.
constexpr std::string_view kSkipAllDiscoveredIbt = "UPDATE ibt_files SET status = 'skipped' WHERE status = 'discovered'";
// Clears the error columns too, so that the reason for an earlier skip does not stay on a file
// that is waiting again.
constexpr std::string_view kUnskipIbtFile =
    "UPDATE ibt_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND status IN ('skipped', 'skipped_too_large', 'skipped_too_many_laps')";
// A file stays "ready" only if its code is LAP_TOO_LARGE and its message contains the marker ?3.
// COALESCE matters because NULL <> 'LAP_TOO_LARGE' is NULL, not true, and would leave out the
// ordinary files without an error code. In the marker, % and _ act as LIKE wildcards.
constexpr std::string_view kRequeueReadyIbtFiles =
    "UPDATE ibt_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE session_id = ?2 AND status = 'ready' AND (COALESCE(error_code, '') <> 'LAP_TOO_LARGE' OR "
    "COALESCE(error_message, '') NOT LIKE '%' || ?3 || '%')";
constexpr std::string_view kRequeueReadyLmuFiles =
    "UPDATE lmu_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE session_id = ?2 AND status = 'ready' AND (COALESCE(error_code, '') <> 'LAP_TOO_LARGE' OR "
    "COALESCE(error_message, '') NOT LIKE '%' || ?3 || '%')";
constexpr std::string_view kSkipLmuFile =
    "UPDATE lmu_files SET status = 'skipped', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND status NOT IN ('processing', 'deleted_from_cloud', 'skipped')";
constexpr std::string_view kUnskipLmuFile =
    "UPDATE lmu_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?1 "
    "WHERE id = ?2 AND status IN ('skipped', 'skipped_too_large', 'skipped_too_many_laps')";
constexpr std::string_view kSkipAllDiscoveredLmu =
    "UPDATE lmu_files SET status = 'skipped', updated_at = ?1 WHERE status = 'discovered'";

// EXISTS lists a file once however many of its laps are stale, so LIMIT counts files and not laps.
// A lap without a version counts as 0: for generation 7, one lap at 6 or NULL selects the file,
// while laps all at 7 do not. Newest sessions come first, and the id settles ties.
constexpr std::string_view kSelectStale =
    "SELECT f.id, f.file_path FROM lmu_files f JOIN sessions s ON s.id = f.session_id WHERE f.status IN ('ready', "
    "'discovered') AND s.sim = 'lmu' AND EXISTS (SELECT 1 FROM laps l WHERE l.session_id = s.id AND "
    "COALESCE(l.analysis_version, 0) < ?1) ORDER BY s.created_at DESC, f.id LIMIT ?2";
// A file refused as too large under the current lap contract would be refused again.
constexpr std::string_view kRequeueForAnalysis =
    "UPDATE lmu_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?1 WHERE id "
    "= ?2 AND status IN ('ready', 'discovered') AND (COALESCE(error_code, '') <> 'LAP_TOO_LARGE' OR "
    "COALESCE(error_message, '') NOT LIKE '%' || ?3 || '%')";
// A failed run may leave a file that still has its session in the queue.
constexpr std::string_view kSettle =
    "UPDATE lmu_files SET status = 'ready', updated_at = ?1 WHERE id = ?2 AND status = 'discovered' AND session_id "
    "IS NOT NULL";

// Modification times are compared as text in all four range queries, so the cutoff must be written
// in the same format as file_modified_at.
constexpr std::string_view kRangeSummary =
    "SELECT COUNT(*), COALESCE(SUM(estimated_laps), 0) FROM ibt_files WHERE status = 'discovered' AND "
    "file_modified_at >= ?1";
// MIN over no rows still returns one row, holding NULL, which is why the result is read as an
// optional.
constexpr std::string_view kRangeOldest =
    "SELECT MIN(file_modified_at) FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1";
constexpr std::string_view kRangeNewest =
    "SELECT MAX(file_modified_at) FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1";
constexpr std::string_view kRangeIds =
    "SELECT id FROM ibt_files WHERE status = 'discovered' AND file_modified_at >= ?1 ORDER BY file_modified_at DESC";

// The lap count is a sum and can exceed 32 bits. The value is read as 64 bits and checked first,
// because a bare cast would turn 4294967296 into 0.
Result<std::uint32_t> count_u32(const Statement& row, int column) {
    auto value = ZV_TRY(row.get<std::int64_t>(column));
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::out_of_range, fmt::format("{} does not fit", value)));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Arguments go in placeholder order, so the time comes before the id. Both are string views, and
// swapping them would still compile.
Result<int> skip_ibt_file_row(Connection& connection, std::string_view file_id, std::string_view now) {
    return connection.execute(kSkipIbtFile, now, file_id);
}

Result<int> skip_lmu_file_row(Connection& connection, std::string_view file_id, std::string_view now) {
    return connection.execute(kSkipLmuFile, now, file_id);
}

Result<int> unskip_ibt_file_row(Connection& connection, std::string_view file_id, std::string_view now) {
    return connection.execute(kUnskipIbtFile, now, file_id);
}

Result<int> unskip_lmu_file_row(Connection& connection, std::string_view file_id, std::string_view now) {
    return connection.execute(kUnskipLmuFile, now, file_id);
}

Result<int> skip_all_discovered_ibt_files(Connection& connection) { return connection.execute(kSkipAllDiscoveredIbt); }

Result<int> skip_all_discovered_lmu_files(Connection& connection, std::string_view now) {
    return connection.execute(kSkipAllDiscoveredLmu, now);
}

Result<int> requeue_ready_ibt_files_of_session(Connection& connection, std::string_view session_id,
                                               std::string_view marker, std::string_view now) {
    return connection.execute(kRequeueReadyIbtFiles, now, session_id, marker);
}

Result<int> requeue_ready_lmu_files_of_session(Connection& connection, std::string_view session_id,
                                               std::string_view marker, std::string_view now) {
    return connection.execute(kRequeueReadyLmuFiles, now, session_id, marker);
}

Result<std::vector<StaleAnalysisFile>> stale_analysis_lmu_files(Connection& connection, std::int64_t generation,
                                                                std::int64_t limit) {
    auto stmt = ZV_TRY(connection.prepare(kSelectStale));
    // A negative limit would mean no limit at all in SQLite.
    ZV_TRY(stmt.bind_all(generation, limit));
    return read_rows<StaleAnalysisFile>(stmt, [](RowReader& row, StaleAnalysisFile& file) {
        row.read(0, file.id);
        row.read(1, file.file_path);
    });
}

// A file already "discovered" is accepted as well: its status stays, but its errors are cleared
// and updated_at is renewed.
Result<int> requeue_lmu_file_for_analysis(Connection& connection, std::string_view file_id, std::string_view marker,
                                          std::string_view now) {
    return connection.execute(kRequeueForAnalysis, now, file_id, marker);
}

// Requires a session, so a file that has never been stored stays in the queue. A file that has
// left "discovered" in the meantime, for example to "parse_error", is not touched.
Result<int> settle_requeued_lmu_file(Connection& connection, std::string_view file_id, std::string_view now) {
    return connection.execute(kSettle, now, file_id);
}

Result<DiscoveredRangeSummary> discovered_ibt_range_summary(Connection& connection, std::string_view cutoff) {
    auto row = ZV_TRY(connection.prepare(kRangeSummary));
    ZV_TRY(row.bind_all(cutoff));
    // The returned row flag needs no check, since an aggregate without GROUP BY gives exactly one
    // row. An empty range reads as 0 files and 0 laps.
    ZV_TRY(row.step());
    auto files = ZV_TRY(count_u32(row, 0));
    auto laps = ZV_TRY(count_u32(row, 1));
    return DiscoveredRangeSummary{files, laps};
}

Result<std::optional<std::string>> oldest_discovered_ibt_file_since(Connection& connection, std::string_view cutoff) {
    return connection.query_value<std::optional<std::string>>(kRangeOldest, cutoff);
}

Result<std::optional<std::string>> newest_discovered_ibt_file_since(Connection& connection, std::string_view cutoff) {
    return connection.query_value<std::optional<std::string>>(kRangeNewest, cutoff);
}

// Uses the same conditions as the summary, so the ids match its file count as long as no row
// changes between the two calls.
Result<std::vector<std::string>> discovered_ibt_file_ids_since(Connection& connection, std::string_view cutoff) {
    auto rows = ZV_TRY(connection.prepare(kRangeIds));
    ZV_TRY(rows.bind_all(cutoff));
    return read_text_column(rows);
}

}  // namespace zv::storage
