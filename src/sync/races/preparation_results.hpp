#pragma once

// What has been driven for a race preparation: the account's runs of it in
// the cloud and on this PC, merged by result id, each with its phase's
// practice type and the planned stint it fulfils, in programme order. When
// the cloud cannot be read, this PC's runs are still listed, marked so.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/sessions/conditions_summary.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kProgramResultsPath = "/rest/v1/program_results";
inline constexpr std::string_view kProgramResultsInvalid = "program_results_response_invalid";
inline constexpr std::size_t kPreparationResultsLimit = 500;

enum class ResultSource : std::uint8_t { local, cloud, both };
std::string_view result_source_text(ResultSource source);

struct PreparationResult {
    std::string id;
    ResultSource source = ResultSource::local;
    std::optional<std::string> session_id;
    std::optional<std::string> live_session_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> race_event_id;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;
    std::uint32_t stint_index = 0;
    std::uint32_t attempt = 0;
    std::uint32_t run = 0;
    std::string origin;
    std::string outcome;
    std::optional<std::string> close_reason;
    core::Json result;
    core::Json plan;
    core::Json conditions;
    std::optional<storage::ConditionsSummary> conditions_summary;
    std::optional<double> track_surface_temp_c;
    std::optional<std::string> opened_at;
    std::optional<std::string> closed_at;
    std::optional<std::string> uploaded_at;
    bool is_synced = false;
    std::optional<std::string> sync_rejected;
    std::optional<std::string> primary_item_id;
    std::optional<std::string> primary_kind;
    std::optional<std::uint64_t> planned_stint;
    // Orders the runs of one session; not written.
    std::optional<core::WallTime> time;
};

struct PreparationResults {
    std::string preparation_id;
    std::optional<std::string> race_event_id;
    bool cloud_unavailable = false;
    std::optional<std::string> cloud_error;
    std::vector<PreparationResult> results;
};

core::async::Task<std::expected<PreparationResults, SyncError>> read_preparation_results(SyncService& service,
                                                                                         std::string preparation_id);

// The text itself when it is "perfect", "partial", "missed" or "interrupted";
// "interrupted" for anything else.
std::string normalize_run_outcome(std::string_view outcome);

// The item id and kind of the outcome's first primary objective, each when
// it is a non-empty text.
std::pair<std::optional<std::string>, std::optional<std::string>> primary_objective_of_outcome(const core::Json& outcome);

// Keys in their fixed order, absent values as null.
core::Json preparation_results_json(const PreparationResults& results);

}  // namespace zv::sync
