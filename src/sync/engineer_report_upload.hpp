#pragma once

// The account's pending engineer reports to the backend, one request each,
// once their session reached the cloud; and what a child row does when the
// backend says its session is missing: ask the cloud whether it holds it.

#include "core/async.hpp"
#include "storage/engineer_reports.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kEngineerReportUploadPath = "/functions/v1/desktop-sync-engineer-report";

// Whether the session's children were told "parent missing" more than twice
// while the cloud held it: they wait until the program restarts.
bool parent_held_back(SyncService& service, std::string_view session_id);

// Asks the cloud about the session of a child it refused for a missing
// parent: deleted there, the session is marked removed here; unknown there,
// it is registered again first; held there, the miss is counted. Failures
// are logged and never returned.
core::async::Task<void> resolve_missing_parent(SyncService& service, std::string access_token, std::string session_id);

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
