/*
 * Finds the number of the planned stint that a stored run fulfils, by one of two routes. When the
 * phase holds a version-2 measure, stints are derived from it and tried in plan order against the
 * run's evidence. Otherwise the run's stored objectives are read back and compared with the stint
 * rebuilt from the phase's items. Both sides of that comparison pass through
 * normalize_stint_objectives, so the order of conditions or an omitted margin cannot make equal
 * stints differ. A measure that has to be read but does not parse yields no number rather than a
 * guess.
 */
#include "programme_model/stint_objectives.hpp"

#include "core/utf8.hpp"
#include "programme_model/measure_read.hpp"
#include "programme_model/phase_plan.hpp"
#include "programme_model/reevaluate.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace zv::programme_model {

namespace {

// A code point above U+FFFF takes two units, so 33 emoji count as 66 and exceed a limit of 64.
std::size_t stint_id_utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char32_t cp : core::code_points_of(text)) units += cp > 0xFFFF ? 2 : 1;
    return units;
}

std::optional<StintObjective> stored_objective_of(const Json& entry) {
    auto read = stored_primary_objective(entry);
    if (!read) return std::nullopt;
    return StintObjective{std::move(read->first), std::move(read->second)};
}

// The pointer leads into the object and lives only as long as it does. A key holding JSON null
// still gives a pointer, so callers check the type as well.
const Json* stint_json_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The item must be an object, because value() throws on other JSON types; planned_v1_stint has
// already found an id in it.
bool measure_text_is(const Json& item, const char* pointer, std::string_view text) {
    const Json& value = item.value(Json::json_pointer(pointer), Json(nullptr));
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// One version-2 item sends the whole phase down the version-2 route. A true result also proves
// that "items" is an array, which planned_v2_stint relies on when it indexes the phase unchecked.
bool phase_has_v2_measure(const Json& phase) {
    const auto* items = stint_json_member(phase, "items");
    if (items == nullptr || !items->is_array()) return false;
    return std::any_of(items->begin(), items->end(), [](const Json& item) {
        if (!item.is_object()) return false;
        const Json& version = item.value(Json::json_pointer("/measure/version"), Json(nullptr));
        return version.is_number() && version.get<double>() == 2.0;
    });
}

std::optional<std::uint64_t> planned_v2_stint(const Json& phase, const Json& plan) {
    for (const auto& item : phase["items"]) {
        if (!item.is_object() || !item.contains("measure")) continue;
        // One unreadable measure rejects the whole phase, whichever stint it belongs to.
        if (!parse_measure_item(item["measure"])) return std::nullopt;
    }
    // The identity texts only name the plan; the evidence carries its own.
    const std::string evidence = "evidence";
    auto derived = plan_from_phase(phase, evidence, evidence, evidence, evidence);
    if (!derived) return std::nullopt;
    for (const auto& stint : derived->plan.stints) {
        // The first stint met wins, so evidence that would satisfy several stints is credited to
        // the earliest in the plan.
        if (is_met_run(stint, plan)) return stint.index;
    }
    return std::nullopt;
}

// A stint number read from a measure's `stint`: an integral number from 1 to 6.
std::optional<std::uint64_t> stint_number_of(const Json& measure) {
    const auto* stint = stint_json_member(measure, "stint");
    if (stint == nullptr || !stint->is_number()) return std::nullopt;
    const double n = stint->get<double>();
    // The range is tested first and in negated form, so NaN fails too and the cast below stays in
    // range: 2.0 gives 2, while 2.5 and 7 give none.
    if (!(n >= 1 && n <= static_cast<double>(kMaxStints)) || std::trunc(n) != n) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// The stored primary's id locates one phase item, whose stint number then selects all items to
// compare. A condition added, dropped or changed in the phase therefore leaves the run unmatched.
std::optional<std::uint64_t> planned_v1_stint(const Json& phase, const Json& plan) {
    const auto stored = stored_stint_objectives(plan);
    if (!stored) return std::nullopt;
    const auto* items = stint_json_member(phase, "items");
    if (items == nullptr || !items->is_array()) return std::nullopt;

    const Json* own = nullptr;
    for (const auto& item : *items) {
        const auto* id = stint_json_member(item, "id");
        if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != stored->primary.item_id) continue;
        // Two items with the stored primary's id leave it open which stint was run.
        if (own != nullptr) return std::nullopt;
        own = &item;
    }
    if (own == nullptr || !measure_text_is(*own, "/measure/role", "primary")) return std::nullopt;
    const auto n = stint_number_of((*own)["measure"]);
    if (!n) return std::nullopt;

    std::optional<StintObjective> primary;
    std::vector<StintObjective> conditions;
    for (const auto& item : *items) {
        const auto* measure = stint_json_member(item, "measure");
        if (measure == nullptr || !measure->is_object()) continue;
        const auto* stint = stint_json_member(*measure, "stint");
        // Items of other stints are passed over before parsing, so an unreadable measure there
        // does not prevent a match.
        if (stint == nullptr || !stint->is_number() || stint->get<double>() != static_cast<double>(*n)) continue;
        auto parsed = parse_measure_item(*measure);
        const auto* id = stint_json_member(item, "id");
        if (!parsed || id == nullptr || !id->is_string()) return std::nullopt;
        StintObjective objective{id->get<std::string>(), std::move(parsed->measure)};
        if (parsed->role == ObjectiveRole::condition) {
            conditions.push_back(std::move(objective));
        } else if (primary) {
            // A stint has exactly one primary; a second one makes it unusable.
            return std::nullopt;
        } else {
            primary = std::move(objective);
        }
    }
    if (!primary) return std::nullopt;
    const auto planned = normalize_stint_objectives({std::move(*primary), std::move(conditions)});
    if (!planned || !stint_objectives_equal(*planned, *stored)) return std::nullopt;
    return n;
}

}  // namespace

std::optional<StintObjectives> stored_stint_objectives(const Json& plan) {
    const auto* stint = stint_json_member(plan, "stint");
    if (stint == nullptr || !stint->is_object()) return std::nullopt;
    const auto* primary_entry = stint_json_member(*stint, "primary");
    if (primary_entry == nullptr) return std::nullopt;
    auto primary = stored_objective_of(*primary_entry);
    if (!primary) return std::nullopt;
    const auto* condition_entries = stint_json_member(*stint, "conditions");
    // An empty list is accepted, but a missing one is not read as "no conditions".
    if (condition_entries == nullptr || !condition_entries->is_array()) return std::nullopt;
    std::vector<StintObjective> conditions;
    for (const auto& entry : *condition_entries) {
        auto condition = stored_objective_of(entry);
        if (!condition) return std::nullopt;
        conditions.push_back(std::move(*condition));
    }
    return normalize_stint_objectives({std::move(*primary), std::move(conditions)});
}

std::optional<StintObjectives> normalize_stint_objectives(StintObjectives objectives) {
    if (objectives.conditions.size() > kMaxConditions) return std::nullopt;
    std::set<std::string, std::less<>> ids;
    // Records each id as it checks, so it must run just once per objective; a condition repeating
    // the primary's id is refused like any other duplicate.
    const auto acceptable = [&ids](StintObjective& objective) {
        if (core::trim_white_space(objective.item_id).empty()) return false;
        if (stint_id_utf16_units(objective.item_id) > kMaxIdChars) return false;
        if (!ids.insert(objective.item_id).second) return false;
        if (!validate_measure(objective.measure)) return false;
        if (auto* best = std::get_if<BestLapV1>(&objective.measure)) {
            // Writing the default into the copy makes an omitted margin equal to a stated 200.
            if (auto* ideal = std::get_if<IdealHalfway>(&best->mode); ideal && !ideal->margin_ms) ideal->margin_ms = 200;
        }
        return true;
    };
    if (!acceptable(objectives.primary)) return std::nullopt;
    for (auto& condition : objectives.conditions) {
        if (!acceptable(condition)) return std::nullopt;
    }
    // Equality compares conditions position by position, so both sides need the same order; the
    // ids are already known to be distinct.
    std::stable_sort(objectives.conditions.begin(), objectives.conditions.end(),
                     [](const StintObjective& a, const StintObjective& b) { return a.item_id < b.item_id; });
    return objectives;
}

// Expects normalised arguments, since the same conditions in another order compare unequal.
bool stint_objectives_equal(const StintObjectives& a, const StintObjectives& b) { return a == b; }

std::optional<std::uint64_t> planned_stint_of_run(const Json& phase, const Json& plan) {
    if (phase_has_v2_measure(phase)) return planned_v2_stint(phase, plan);
    return planned_v1_stint(phase, plan);
}

}  // namespace zv::programme_model
