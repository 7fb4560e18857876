/*
 * Lists a session's stored reports in stint order and writes the automatic report of a stint, so
 * that a repeated write updates the existing row. The read path steps one statement and maps its
 * columns by position. The write path looks up the row by session, stint, personality and model,
 * then updates or inserts it inside one transaction. Lookup and insert must agree on how an absent
 * model is represented, or each call would add another row.
 */
#include "storage/engineer_reports.hpp"

#include "core/uuid.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/internal/try.hpp"

namespace zv::storage {

namespace {

// The column order is a contract with engineer_reports_for_session, which reads by index; a column
// added in the middle shifts every later index.
constexpr std::string_view kSelectReports =
    "SELECT id, session_id, stint_number, phase, report_text, report_summary, metrics_json, model_used, "
    "personality, is_synced, created_at, updated_at FROM engineer_reports WHERE session_id = ?1 "
    "ORDER BY stint_number ASC";

// COALESCE lets rows with a NULL personality or model match bound text, since `= NULL` is never
// true in SQL. A row stored with model_used NULL is therefore found by binding ''.
constexpr std::string_view kFindReport =
    "SELECT id FROM engineer_reports WHERE session_id = ?1 AND stint_number = ?2 "
    "AND COALESCE(personality, 'balanced') = ?3 AND COALESCE(model_used, '') = ?4";

// The CASE sees the values from before the update, and IS treats two NULLs as equal. With
// is_synced 1, identical content keeps 1 and changed metrics give 0; a 2 stays 2 either way.
// updated_at moves even when the content is the same.
constexpr std::string_view kUpdateReport =
    "UPDATE engineer_reports SET phase = ?2, report_text = ?3, report_summary = ?4, metrics_json = ?5, "
    "updated_at = ?6, is_synced = CASE WHEN is_synced = 2 THEN 2 "
    "WHEN report_text IS ?3 AND report_summary IS ?4 AND metrics_json IS ?5 AND phase IS ?2 THEN is_synced "
    "ELSE 0 END WHERE id = ?1";

// is_synced is not listed, so a new row takes the column's default.
constexpr std::string_view kInsertReport =
    "INSERT INTO engineer_reports (id, session_id, stint_number, phase, report_text, report_summary, "
    "metrics_json, model_used, personality, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kPersonality = "balanced";
// The empty text (not NULL): the automatic report has no model.
constexpr std::string_view kNoModel = "";

}  // namespace

Result<std::vector<EngineerReportRow>> engineer_reports_for_session(Connection& connection,
                                                                    std::string_view session_id) {
    auto stmt = connection.prepare(kSelectReports);
    if (!stmt) return std::unexpected(stmt.error());
    ZV_STORAGE_TRY(stmt->bind_all(session_id));
    std::vector<EngineerReportRow> rows;
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        EngineerReportRow& row = rows.emplace_back();
        RowReader r(*stmt);
        r.read(0, row.id);
        r.read(1, row.session_id);
        r.read(2, row.stint_number);
        r.read(3, row.phase);
        r.read(4, row.report_text);
        r.read(5, row.report_summary);
        r.read(6, row.metrics_json);
        r.read(7, row.model_used);
        r.read(8, row.personality);
        r.read(9, row.is_synced);
        r.read(10, row.created_at);
        r.read(11, row.updated_at);
        // One check after all columns is enough because the reader keeps its first failure. The
        // partly filled last row is dropped with the whole list.
        if (r.error()) return std::unexpected(*r.error());
    }
    return rows;
}

Result<std::string> upsert_engineer_report(Connection& connection, std::string_view session_id,
                                           std::int32_t stint_number, std::string_view report_text,
                                           std::string_view metrics_json, const core::Clock& clock) {
    // Taken once, so a new row has equal created_at and updated_at.
    const std::string now = now_text(clock);
    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());

    auto existing = connection.query_optional<std::string>(kFindReport, session_id, stint_number, kPersonality,
                                                           kNoModel);
    if (!existing) return std::unexpected(existing.error());
    std::string id;
    // The outer result carries a failed query, the inner optional a missing row; only the latter
    // leads to an insert.
    if (*existing) {
        id = std::move(**existing);
        ZV_STORAGE_TRY(connection.execute(kUpdateReport, id, nullptr, report_text, nullptr, metrics_json, now));
    } else {
        id = core::new_uuid_v4().to_string();
        ZV_STORAGE_TRY(connection.execute(kInsertReport, id, session_id, stint_number, nullptr, report_text, nullptr,
                                          metrics_json, nullptr, kPersonality, now, now));
    }
    // The id goes back to the caller only after the commit has succeeded.
    ZV_STORAGE_TRY(tx->commit());
    return id;
}

}  // namespace zv::storage
