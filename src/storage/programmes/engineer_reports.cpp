/*
 * Stores the automatic report of each session and stint and tracks its upload.
 * upsert_engineer_report looks for the stint's row and updates or inserts it in one transaction.
 * pending_engineer_reports lists the account's rows with is_synced 0, and
 * mark_engineer_report_synced or reject_engineer_report records the outcome, touching a row only
 * while is_synced is still 0. Both report selects must name the same columns in the same order,
 * because read_report_rows reads them by position.
 */
#include "storage/programmes/engineer_reports.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

constexpr std::string_view kSelectReports =
    "SELECT id, session_id, stint_number, phase, report_text, report_summary, metrics_json, model_used, "
    "personality, is_synced, created_at, updated_at FROM engineer_reports WHERE session_id = ?1 "
    "ORDER BY stint_number ASC";

// COALESCE lets a row with a NULL personality or model match the constants bound to ?3 and ?4. The
// insert stores model_used as NULL, so a plain comparison with the empty text would miss that row
// and the next upsert would add a second one.
constexpr std::string_view kFindReport =
    "SELECT id FROM engineer_reports WHERE session_id = ?1 AND stint_number = ?2 "
    "AND COALESCE(personality, 'balanced') = ?3 AND COALESCE(model_used, '') = ?4";

// SQLite evaluates the right-hand sides against the old row, so the CASE compares stored values
// with new ones even though report_text is assigned before it. IS treats two NULLs as equal, which
// phase and report_summary need. A row at 1 stays 1 when all four values match and drops to 0 when
// only metrics_json differs; 2 stays 2.
constexpr std::string_view kUpdateReport =
    "UPDATE engineer_reports SET phase = ?2, report_text = ?3, report_summary = ?4, metrics_json = ?5, "
    "updated_at = ?6, is_synced = CASE WHEN is_synced = 2 THEN 2 "
    "WHEN report_text IS ?3 AND report_summary IS ?4 AND metrics_json IS ?5 AND phase IS ?2 THEN is_synced "
    "ELSE 0 END WHERE id = ?1";

constexpr std::string_view kInsertReport =
    "INSERT INTO engineer_reports (id, session_id, stint_number, phase, report_text, report_summary, "
    "metrics_json, model_used, personality, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kReportColumns =
    "SELECT id, session_id, stint_number, phase, report_text, report_summary, metrics_json, model_used, "
    "personality, is_synced, created_at, updated_at FROM engineer_reports";

// A second call for the same id finds is_synced at 1 and changes 0 rows.
constexpr std::string_view kMarkSynced =
    "UPDATE engineer_reports SET is_synced = 1 WHERE id = ?1 AND is_synced = 0 "
    "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id=engineer_reports.session_id AND s.is_synced IN (0,1))";

constexpr std::string_view kReject = "UPDATE engineer_reports SET sync_rejected = ?2 WHERE id = ?1 AND is_synced = 0";

constexpr std::string_view kPersonality = "balanced";
// The empty text (not NULL): the automatic report has no model.
constexpr std::string_view kNoModel = "";

// Every row of an executed report select, in the select's column order.
Result<std::vector<EngineerReportRow>> read_report_rows(Statement& stmt) {
    return read_rows<EngineerReportRow>(stmt, [](RowReader& r, EngineerReportRow& row) {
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
    });
}

}  // namespace

Result<std::vector<EngineerReportRow>> pending_engineer_reports(Connection& connection, const AccountScope& account) {
    // Reports created at the same time are ordered by id, so the order does not vary between
    // calls.
    const std::string sql = std::string(kReportColumns) + " WHERE is_synced = 0 AND " +
                            scoped_session_id_clause("engineer_reports.session_id", account) +
                            " AND engineer_reports.sync_rejected IS NULL AND EXISTS (SELECT 1 FROM sessions s "
                            "WHERE s.id = engineer_reports.session_id AND COALESCE(s.cloud_accepted, 0) = 1 "
                            "AND s.is_synced IN (0, 1)) ORDER BY created_at, id";
    auto stmt = ZV_TRY(connection.prepare(sql));
    const auto params = account_scope_params(account);
    ZV_TRY(stmt.bind_named(params));
    return read_report_rows(stmt);
}

Result<int> mark_engineer_report_synced(Connection& connection, std::string_view id) {
    return connection.execute(kMarkSynced, id);
}

Result<int> reject_engineer_report(Connection& connection, std::string_view id, std::string_view reason) {
    return connection.execute(kReject, id, reason);
}

Result<std::vector<EngineerReportRow>> engineer_reports_for_session(Connection& connection,
                                                                    std::string_view session_id) {
    auto stmt = ZV_TRY(connection.prepare(kSelectReports));
    ZV_TRY(stmt.bind_all(session_id));
    return read_report_rows(stmt);
}

Result<std::string> upsert_engineer_report(Connection& connection, std::string_view session_id,
                                           std::int32_t stint_number, std::string_view report_text,
                                           std::string_view metrics_json, const core::Clock& clock) {
    const std::string now = now_text(clock);
    // The lookup and the write belong to one transaction, so the choice between update and insert
    // still holds when the write runs.
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto existing = ZV_TRY(connection.query_optional<std::string>(kFindReport, session_id, stint_number, kPersonality,
                                                                  kNoModel));
    std::string id;
    if (existing) {
        id = std::move(*existing);
        ZV_TRY(connection.execute(kUpdateReport, id, nullptr, report_text, nullptr, metrics_json, now));
    } else {
        id = core::new_uuid_v4().to_string();
        // is_synced is not in the insert's column list, so a new row starts with the column's
        // default.
        ZV_TRY(connection.execute(kInsertReport, id, session_id, stint_number, nullptr, report_text, nullptr,
                                  metrics_json, nullptr, kPersonality, now, now));
    }
    ZV_TRY(tx.commit());
    return id;
}

}  // namespace zv::storage
