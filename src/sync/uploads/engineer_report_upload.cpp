/*
 * Sends the pending engineer reports of the current account one after another and records the
 * outcome of each locally. The pending rows are copied out under the database lock, which is
 * released before the first request and taken again briefly for each result. A refusal that
 * concerns one report is settled and the pass goes on, while an error that would hit every report
 * ends it.
 */
#include "sync/uploads/engineer_report_upload.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "sync/cycle/parent_presence.hpp"
#include "sync/uploads/upload_request.hpp"

#include <algorithm>
#include <vector>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& report_log() { return core::log::logger<"sync::auxiliary">(); }

// Keeps absent and empty apart: no value is written as null, an empty string as "". The key is
// present in the body either way.
core::Json nullable(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(nullptr); }

// Deals with refusals that leave the pass running. It returns nothing, so neither a refused report
// nor a failure to record the refusal stops the reports after it.
core::async::Task<void> settle_refusal(SyncService& service, const std::string& access_token,
                                       const storage::EngineerReportRow& report, const SyncError& error) {
    // These two errors are treated as final for the report, so it is marked rejected with the
    // reason.
    if (std::holds_alternative<errors::InvalidData>(error) || std::holds_alternative<errors::SessionNotOwned>(error)) {
        report_log()->warn("[sync] Engineer report {} rejected by the cloud: {}", report.id, fmt_sync_error(error));
        auto db = co_await service.db.lock_async();
        if (auto rejected = storage::reject_engineer_report(*db, report.id, sync_error_reason(error)); !rejected) {
            report_log()->warn("Failed to mark report {} as rejected: {}", report.id, rejected.error().text());
        }
        co_return;
    }
    // A missing session is not held against the report: its row is left untouched and the session
    // is handed on to be resolved.
    if (std::holds_alternative<errors::ParentMissing>(error)) {
        report_log()->info("[sync] Engineer report {} waits for its session to reach the cloud", report.id);
        co_await resolve_parent_missing(service, access_token, report.session_id);
        co_return;
    }
    report_log()->warn("Failed to sync engineer report {}: {}", report.id, sync_error_reason(error));
}

}  // namespace

std::string engineer_report_body(const storage::EngineerReportRow& report) {
    // Keys are assigned in the order in which they are to appear in the body, so a new field's
    // place here matters.
    core::Json body = core::Json::object();
    body["client_id"] = report.id;
    body["session_id"] = report.session_id;
    body["stint_number"] = report.stint_number;
    body["phase"] = nullable(report.phase);
    body["report_text"] = report.report_text;
    body["report_summary"] = nullable(report.report_summary);
    auto metrics = core::parse_strict(report.metrics_json);
    if (!metrics) {
        report_log()->warn("Invalid metrics_json in report {}: {}", report.id, metrics.error().message);
    }
    // Metrics that do not parse do not block the report. A stored text such as {"a": is logged and
    // sent as {}, with the other fields unchanged.
    body["metrics_json"] = metrics ? std::move(*metrics) : core::Json::object();
    body["model_used"] = nullable(report.model_used);
    body["personality"] = report.personality;
    return core::write_json(body);
}

core::async::Task<std::expected<void, SyncError>> upload_engineer_reports_pass(SyncService& service,
                                                                               std::string access_token,
                                                                               std::set<std::string> skip) {
    // Without an account there is nothing to send, which counts as success, not as a refused
    // sign-in.
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::expected<void, SyncError>{};
    std::vector<storage::EngineerReportRow> reports;
    {
        auto db = co_await service.db.lock_async();
        auto pending = storage::pending_engineer_reports(
            *db, storage::account_scope_of(*account));
        if (!pending) co_return std::unexpected(errors::Database{std::move(pending.error())});
        reports = std::move(*pending);
    }
    // Filtered before the count is logged and before any request, so reports whose session cannot
    // be in the cloud yet cost no round trip. They are only dropped from this list; their rows do
    // not change.
    std::erase_if(reports, [&](const storage::EngineerReportRow& report) {
        return skip.contains(report.session_id) || parent_held_back(service, report.session_id);
    });
    if (reports.empty()) co_return std::expected<void, SyncError>{};
    report_log()->info("[sync] Syncing {} engineer report(s)", reports.size());

    for (const auto& report : reports) {
        // Asked before each report, so a stop takes effect between two requests and the reports
        // already marked keep their mark.
        if (service.state->control().cancelled()) co_return std::unexpected(errors::Cancelled{});
        auto sent = co_await post_backend_json(service, std::string(kEngineerReportUploadPath), access_token,
                                               engineer_report_body(report));
        if (sent) {
            auto db = co_await service.db.lock_async();
            // The cloud already has the report at this point, so a failed mark is only logged and
            // the next report follows.
            if (auto marked = storage::mark_engineer_report_synced(*db, report.id); !marked) {
                report_log()->warn("Failed to mark report {} as synced: {}", report.id, marked.error().text());
            }
            continue;
        }
        const SyncError& error = sent.error();
        // A cut-off reply or a transport failure ends the pass; neither says anything about this report.
        if (std::holds_alternative<errors::Network>(error) || ends_child_upload(error)) {
            co_return std::unexpected(error);
        }
        // Reached only by errors that did not end the pass above. That test has to come first, or
        // a lost connection would be handled as a refusal of this one report.
        co_await settle_refusal(service, access_token, report, error);
    }
    report_log()->info("[sync] Engineer reports sync complete");
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
