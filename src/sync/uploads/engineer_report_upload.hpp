#pragma once

// The account's pending engineer reports to the backend, one request each,
// once their session reached the cloud.

#include "core/async.hpp"
#include "storage/programmes/engineer_reports.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kEngineerReportUploadPath = "/functions/v1/desktop-sync-engineer-report";

// {"client_id","session_id","stint_number","phase","report_text",
// "report_summary","metrics_json","model_used","personality"} in that order;
// absent values as null, the metrics as their JSON value (an empty object
// when the stored text is not JSON).
std::string engineer_report_body(const storage::EngineerReportRow& report);

// Sends the signed-in account's pending reports of sessions outside `skip`
// and not held back. Ends early when cancelled, on a transport failure, or
// on an answer that concerns every request (a refused sign-in, a
// server-directed wait, a demanded client version).
core::async::Task<std::expected<void, SyncError>> upload_engineer_reports_pass(SyncService& service,
                                                                               std::string access_token,
                                                                               std::set<std::string> skip);

}  // namespace zv::sync
