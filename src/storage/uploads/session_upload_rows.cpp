/*
 * Loads a session in the form its upload needs and keeps the upload flags on its row. The loader
 * selects the full column list, lets the shared session mapper build the record, and then reads
 * the start and end again as raw text from the same row. The remaining calls are single statements
 * by session id, for which a missing session is a result and not an error.
 */
#include "storage/uploads/session_upload_rows.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

// Positions of `started_at` and `ended_at` in kFullSessionColumns.
constexpr int kStartedColumn = 17;
// Both positions count from zero and have to move with any column inserted before them in that
// list.
constexpr int kEndedColumn = 18;

// A NULL flag counts as not requested.
constexpr std::string_view kRestoreRequested =
    "SELECT COALESCE(cloud_restore_requested, 0) = 1 FROM sessions WHERE id = ?1";
constexpr std::string_view kSetCloudSourceIdentity = "UPDATE sessions SET cloud_source_identity = ?2 WHERE id = ?1";

constexpr std::string_view kClearCloudAccepted = "UPDATE sessions SET cloud_accepted = 0 WHERE id = ?1";

// The text is put together on the first call and kept for the rest of the program, so the returned
// reference stays valid.
const std::string& session_by_id_query() {
    static const std::string query = fmt::format("SELECT {} FROM sessions WHERE id = ?1", kFullSessionColumns);
    return query;
}

}  // namespace

Result<SessionUploadRecord> map_session_upload_row(const Statement& row, const core::Clock& clock) {
    auto session = ZV_TRY(map_full_session_row(row, clock));
    SessionUploadRecord record{std::move(session), {}, {}};
    // A second pass over the same row: the mapper works with a clock and its own types, while
    // these two fields need the stored text untouched. An end that is NULL stays empty.
    RowReader r(row);
    r.read(kStartedColumn, record.started_at);
    r.read(kEndedColumn, record.ended_at);
    if (r.error()) return std::unexpected(*r.error());
    return record;
}

Result<std::optional<SessionUploadRecord>> session_upload_record(Connection& connection, std::string_view session_id,
                                                                 const core::Clock& clock) {
    auto stmt = ZV_TRY(connection.prepare(session_by_id_query()));
    ZV_TRY(stmt.bind_all(session_id));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<SessionUploadRecord>{};
    auto record = ZV_TRY(map_session_upload_row(stmt, clock));
    return std::optional<SessionUploadRecord>(std::move(record));
}

Result<bool> session_restore_requested(Connection& connection, std::string_view session_id) {
    auto flag = ZV_TRY(connection.query_optional<bool>(kRestoreRequested, session_id));
    // No value means no such session, which has nothing to restore.
    return flag.value_or(false);
}

Result<int> set_session_cloud_source_identity(Connection& connection, std::string_view session_id,
                                              std::string_view identity_key) {
    return connection.execute(kSetCloudSourceIdentity, session_id, identity_key);
}

Result<int> clear_session_cloud_accepted(Connection& connection, std::string_view session_id) {
    return connection.execute(kClearCloudAccepted, session_id);
}

}  // namespace zv::storage
