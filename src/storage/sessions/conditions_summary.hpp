#pragma once

// The compact summary of a run's stored track conditions document (surface,
// track temperature at the stint's start and end, whether and why the
// conditions changed), read leniently: what does not fit is left out.

#include "core/json.hpp"
#include "storage/programmes/program_results.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zv::storage {

struct ConditionsSummary {
    std::optional<TrackSurface> surface;
    std::optional<double> track_temp_start_c;
    std::optional<double> track_temp_end_c;
    bool changed = false;
    // Distinct, in the order of the enumeration.
    std::vector<ConditionChangeReason> changed_reasons;

    friend bool operator==(const ConditionsSummary&, const ConditionsSummary&) = default;
};

// None unless the document is an object of version 1 (the unsigned integer).
std::optional<ConditionsSummary> summarize_track_conditions(const core::Json& conditions);

// Every entry that names a reason, as a text or as a one-key object with a
// null value, in array order; anything else is skipped.
std::vector<ConditionChangeReason> parse_change_reasons(const core::Json& reasons);

// {"surface", "trackTempStartC", "trackTempEndC", "changed", "changedReasons"}.
core::Json conditions_summary_json(const ConditionsSummary& summary);

// Exactly "similar" or "any": the words that compare a run's conditions
// with its baseline's.
bool is_condition_match_word(std::string_view text);

}  // namespace zv::storage
