#pragma once

// The automatic stint reports of a session (engineer_reports): read in stint
// order and upserted one per session and stint.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct EngineerReportRow {
    std::string id;
    std::string session_id;
    std::int32_t stint_number = 0;
    std::optional<std::string> phase;
    std::string report_text;
    std::optional<std::string> report_summary;
    std::string metrics_json;
    std::optional<std::string> model_used;
    std::string personality;
    bool is_synced = false;
    std::string created_at;
    std::string updated_at;

    bool operator==(const EngineerReportRow&) const = default;
};

Result<std::vector<EngineerReportRow>> engineer_reports_for_session(Connection& connection,
                                                                    std::string_view session_id);

// The account's reports waiting for upload, neither refused nor of a session
// the cloud has not accepted (or removed), oldest first.
Result<std::vector<EngineerReportRow>> pending_engineer_reports(Connection& connection, const AccountScope& account);
// 0 -> 1 while the report's session is not removed in the cloud; rows changed.
Result<int> mark_engineer_report_synced(Connection& connection, std::string_view id);
// Records the refusal reason on a waiting report; rows changed.
Result<int> reject_engineer_report(Connection& connection, std::string_view id, std::string_view reason);

// The pipelines' report of one stint ("balanced", no model, phase or
// summary): updated in place when it exists, else inserted; its id either
// way. A changed report is queued for upload again, an unchanged one keeps
// its upload state, and one removed in the cloud stays removed.
Result<std::string> upsert_engineer_report(Connection& connection, std::string_view session_id,
                                           std::int32_t stint_number, std::string_view report_text,
                                           std::string_view metrics_json, const core::Clock& clock = system_clock());

}  // namespace zv::storage
