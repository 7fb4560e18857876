/*
 * Turns a stored conditions document into a small typed summary and writes that summary back as
 * JSON. Only a wrong shape or version rejects the document as a whole; a member that is missing or
 * malformed just leaves its field empty or false. Surfaces and reasons are translated through name
 * tables whose index is the enumerator's value, in both directions.
 */
#include "storage/sessions/conditions_summary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace zv::storage {

namespace {

// The order must match TrackSurface: position 1, "wet", is cast to the enumerator of value 1 when
// read and used as the index when written. Reordering either side alone would silently change
// meanings.
constexpr std::array<std::string_view, 3> kSurfaces = {"dry", "wet", "mixed"};
// Tied to ConditionChangeReason by position in the same way.
constexpr std::array<std::string_view, 4> kReasons = {"wetness", "precipitation", "trackTemp", "declaredWet"};

std::optional<ConditionChangeReason> reason_named(std::string_view name) {
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
        if (kReasons[i] == name) return static_cast<ConditionChangeReason>(i);
    }
    return std::nullopt;
}

// One decimal, halves away from zero.
std::optional<double> temperature_of(const core::Json& conditions, std::string_view member) {
    // Looks for trackTempC inside the named member, so "start" reads start.trackTempC; a missing
    // level or a wrong type gives none.
    const auto found = conditions.find(std::string(member));
    if (found == conditions.end() || !found->is_object()) return std::nullopt;
    const auto temp = found->find("trackTempC");
    if (temp == found->end() || !temp->is_number()) return std::nullopt;
    const double value = temp->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    // 23.46 becomes 234.6, then 235, then 23.5; -0.25 becomes -2.5, then -3, then -0.3.
    return std::round(value * 10.0) / 10.0;
}

}  // namespace

std::vector<ConditionChangeReason> parse_change_reasons(const core::Json& reasons) {
    std::vector<ConditionChangeReason> parsed;
    if (!reasons.is_array()) return parsed;
    for (const auto& entry : reasons) {
        std::optional<ConditionChangeReason> reason;
        // Both "wetness" and {"wetness": null} name the same reason. An object with a second key
        // or a non-null value names none. Duplicates stay in the list here.
        if (entry.is_string()) {
            reason = reason_named(entry.get_ref<const std::string&>());
        } else if (entry.is_object() && entry.size() == 1 && entry.begin().value().is_null()) {
            reason = reason_named(entry.begin().key());
        }
        if (reason) parsed.push_back(*reason);
    }
    return parsed;
}

std::optional<ConditionsSummary> summarize_track_conditions(const core::Json& conditions) {
    if (!conditions.is_object()) return std::nullopt;
    const auto version = conditions.find("v");
    // The type test comes first, so a version stored as 1.0 or as the text "1" is refused, not
    // only other numbers.
    if (version == conditions.end() || !version->is_number_integer() || version->get<double>() != 1.0) {
        return std::nullopt;
    }
    ConditionsSummary summary;
    if (const auto reasons = conditions.find("changedReasons"); reasons != conditions.end()) {
        summary.changed_reasons = parse_change_reasons(*reasons);
        // std::unique drops only neighbouring duplicates, so the sort must come first: positions
        // 2, 0, 2 become 0, 2, 2 and then 0, 2.
        std::sort(summary.changed_reasons.begin(), summary.changed_reasons.end());
        summary.changed_reasons.erase(std::unique(summary.changed_reasons.begin(), summary.changed_reasons.end()),
                                      summary.changed_reasons.end());
    }
    if (const auto surface = conditions.find("surface"); surface != conditions.end() && surface->is_string()) {
        const auto& text = surface->get_ref<const std::string&>();
        // A word outside the table leaves the surface empty.
        for (std::size_t i = 0; i < kSurfaces.size(); ++i) {
            if (kSurfaces[i] == text) summary.surface = static_cast<TrackSurface>(i);
        }
    }
    summary.track_temp_start_c = temperature_of(conditions, "start");
    summary.track_temp_end_c = temperature_of(conditions, "end");
    const auto changed = conditions.find("changed");
    // Taken from the document's own flag and not derived from the reasons, so the two can
    // disagree.
    summary.changed = changed != conditions.end() && changed->is_boolean() && changed->get<bool>();
    return summary;
}

core::Json conditions_summary_json(const ConditionsSummary& summary) {
    core::Json reasons = core::Json::array();
    // at() throws for a value beyond the table, so an enumerator added without a name here fails
    // instead of reading past the end.
    for (const auto reason : summary.changed_reasons) reasons.push_back(kReasons.at(static_cast<std::size_t>(reason)));
    core::Json value = core::Json::object();
    // An unknown surface is written as null, so the key is present in every summary.
    value["surface"] =
        summary.surface ? core::Json(kSurfaces.at(static_cast<std::size_t>(*summary.surface))) : core::Json(nullptr);
    value["trackTempStartC"] = core::optional_json(summary.track_temp_start_c);
    value["trackTempEndC"] = core::optional_json(summary.track_temp_end_c);
    value["changed"] = summary.changed;
    value["changedReasons"] = std::move(reasons);
    return value;
}

bool is_condition_match_word(std::string_view text) { return text == "similar" || text == "any"; }

}  // namespace zv::storage
