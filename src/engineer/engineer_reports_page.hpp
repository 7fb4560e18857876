#pragma once

// One page of the engineer's stint reports that a historical session page
// reply from the backend carries: read from already parsed JSON, checked
// against the request that asked for it (owner, session, offset, order) and
// written back in the record's JSON form.

#include "core/json.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::engineer {

// Every key may be left out; a key that is there holds a value of its type,
// never null.
struct HistoricalStintMetrics {
    std::optional<std::uint32_t> stint_number;
    std::optional<double> best_lap_ms;
    std::optional<double> avg_lap_ms;
    std::optional<double> consistency_score;
    std::optional<double> improvement_trend;
    std::optional<std::uint32_t> valid_laps_used;
    std::optional<double> lap_time_std_dev_ms;
    std::optional<std::vector<core::Json>> corner_metrics;  // kept as sent

    friend bool operator==(const HistoricalStintMetrics&, const HistoricalStintMetrics&) = default;
};

// One report row; its keys are snake_case as the backend stores them.
struct HistoricalEngineerReport {
    core::Uuid id;
    core::Uuid user_id;
    core::Uuid session_id;
    std::uint32_t stint_number = 0;
    std::optional<std::string> phase;
    std::string report_text;
    std::optional<std::string> report_summary;
    HistoricalStintMetrics metrics_json;
    std::optional<std::string> model_used;
    std::optional<std::string> personality;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    friend bool operator==(const HistoricalEngineerReport&, const HistoricalEngineerReport&) = default;
};

struct EngineerReportsPage {
    std::vector<HistoricalEngineerReport> items;
    bool has_more = false;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t total = 0;
    std::string inventory_sha256;

    friend bool operator==(const EngineerReportsPage&, const EngineerReportsPage&) = default;
};

// The page as an object with exactly its five keys ("nextOffset" may be null
// but not missing) or as the array of its five values in key order; each
// report likewise (all twelve keys, the nullable ones as null), with ids in
// canonical RFC 4122 text and `metrics_json` an object. Unknown keys, wrong
// types and a report that does not read refuse the whole page.
std::expected<EngineerReportsPage, core::JsonError> read_engineer_reports_page(const core::Json& value);

inline constexpr std::uint64_t kEngineerReportsPerPage = 10;

// Whether a read page answers the request for the reports from `offset` of
// session `session_id` of account `owner` (no owner never fits): the total
// and digest, the count, hasMore and nextOffset for that offset, each
// report's owner, session, text and metric bounds, and the reports strictly
// ascending by (stint number, id).
bool engineer_reports_page_fits(const EngineerReportsPage& page, std::uint64_t offset,
                                const std::optional<core::Uuid>& owner, const core::Uuid& session_id);

// The page as an object with its keys in order; absent nullable values null,
// absent metrics left out.
core::Json engineer_reports_page_value(const EngineerReportsPage& page);

}  // namespace zv::engineer
