/*
 * Reads a session as the record an upload needs and handles two cloud fields of its row. The
 * record is the full session mapping plus the start and end columns, taken from the same row a
 * second time, so the query and the column positions above must follow one column list. Failures
 * come back as errors, while a session that is not stored is an ordinary empty or false result.
 */
#include "storage/session_upload_rows.hpp"

#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

// Positions of `started_at` and `ended_at` in kFullSessionColumns.
constexpr int kStartedColumn = 17;
// Both positions must move whenever a column is added or reordered before them in that list; a
// stale position would read a neighbouring column instead.
constexpr int kEndedColumn = 18;

// A null flag counts as not requested.
constexpr std::string_view kRestoreRequested =
    "SELECT COALESCE(cloud_restore_requested, 0) = 1 FROM sessions WHERE id = ?1";
constexpr std::string_view kSetCloudSourceIdentity = "UPDATE sessions SET cloud_source_identity = ?2 WHERE id = ?1";

constexpr std::string_view kClearCloudAccepted = "UPDATE sessions SET cloud_accepted = 0 WHERE id = ?1";

// Formatted once and then reused; it selects exactly the column list that the row mapping expects.
const std::string& session_by_id_query() {
    static const std::string query = fmt::format("SELECT {} FROM sessions WHERE id = ?1", kFullSessionColumns);
    return query;
}

}  // namespace

// The statement must stand on a row selected with kFullSessionColumns, in that order.
Result<SessionUploadRecord> map_session_upload_row(const Statement& row, const core::Clock& clock) {
    auto session = map_full_session_row(row, clock);
    if (!session) return std::unexpected(session.error());
    SessionUploadRecord record{std::move(*session), {}, {}};
    RowReader r(row);
    r.read(kStartedColumn, record.started_at);
    r.read(kEndedColumn, record.ended_at);
    // One check covers both reads above, so a bad value in either column fails the whole record.
    if (r.error()) return std::unexpected(*r.error());
    return record;
}

Result<std::optional<SessionUploadRecord>> session_upload_record(Connection& connection, std::string_view session_id,
                                                                 const core::Clock& clock) {
    auto stmt = connection.prepare(session_by_id_query());
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(session_id); !bound) return std::unexpected(bound.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    // No such session: success with an empty optional, which callers can tell apart from a failed
    // read.
    if (!*has_row) return std::optional<SessionUploadRecord>{};
    auto record = map_session_upload_row(*stmt, clock);
    if (!record) return std::unexpected(record.error());
    return std::optional<SessionUploadRecord>(std::move(*record));
}

Result<bool> session_restore_requested(Connection& connection, std::string_view session_id) {
    auto flag = connection.query_optional<bool>(kRestoreRequested, session_id);
    if (!flag) return std::unexpected(flag.error());
    // The outer result holds the read error and the inner optional a missing row, which answers
    // false.
    return flag->value_or(false);
}

Result<int> set_session_cloud_source_identity(Connection& connection, std::string_view session_id,
                                              std::string_view identity_key) {
    return connection.execute(kSetCloudSourceIdentity, session_id, identity_key);
}

Result<int> clear_session_cloud_accepted(Connection& connection, std::string_view session_id) {
    return connection.execute(kClearCloudAccepted, session_id);
}

}  // namespace zv::storage
