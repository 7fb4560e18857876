/*
 * Derives a runnable plan from one JSON phase of a preparation. Items are read, sorted by their
 * order and grouped into stints by the place their measure gives, then turned into primary
 * objectives, conditions and notes. A fault in an item costs that item, or its stint and the later
 * ones if it is the primary, and leaves a warning; a bad phase, session type or stint layout ends
 * in an error, and the warnings gathered so far are not returned. The stint groups point into the
 * sorted item vector, which must stay unchanged until the plan is built.
 */
#include "programme_model/phase_plan.hpp"

#include "core/try.hpp"
#include "programme_model/measure_read.hpp"
#include "programme_model/plan_check.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace zv::programme_model {

namespace {

// One object item of the phase, as far as the derivation reads it.
struct PhaseItem {
    // Index in the phase's `items` array, taken before sorting, so a warning points at the place
    // in the input.
    std::size_t position = 0;
    std::string item_id{};
    std::string label{};
    std::optional<std::string> invalid{};  // why the item itself is rejected
    bool completed = false;
    // Infinity places items without a numeric order after those with a finite one.
    double order = std::numeric_limits<double>::infinity();
    bool has_measure = false;
    // Where the measure places the item, even when the rest of it was rejected.
    std::optional<std::uint64_t> stint{};
    ObjectiveRole role = ObjectiveRole::primary;
    std::optional<Measure> measure{};
    // Set when a measure was present but refused; `measure` is then empty. This is separate from
    // `invalid`: the item itself may be fine and still serve as a note.
    std::optional<std::string> measure_error{};

    bool valid() const { return !invalid; }
    bool in_stint() const { return stint.has_value(); }
    bool runs() const { return valid() && measure.has_value(); }
    PlannedNote note() const { return PlannedNote{item_id, label, completed}; }
};

PlanDerivationError derivation_error(PlanDerivationKind kind, std::optional<std::string> detail = std::nullopt) {
    return PlanDerivationError{kind, std::move(detail)};
}

// Returns the reason for a failure, so an empty result means success. `out` is filled before the
// length is checked and holds the text even when that check fails.
std::optional<std::string> read_item_text(const Json& item, std::string_view key, std::size_t max,
                                          std::string& out) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::string(key) + " must be a string";
    out = it->get<std::string>();
    if (!text_fits(out, max)) {
        return std::string(key) + " is blank or longer than " + std::to_string(max) + " characters";
    }
    return std::nullopt;
}

PhaseItem read_item(const Json& item, std::size_t position) {
    PhaseItem out{.position = position};
    out.invalid = read_item_text(item, "id", kMaxIdChars, out.item_id);
    // The label is read even after a bad id, but the first reason is the one kept.
    if (auto label = read_item_text(item, "label", kMaxLabelChars, out.label); label && !out.invalid) {
        out.invalid = std::move(label);
    }
    const auto completed = item.find("completed");
    out.completed = completed != item.end() && completed->is_boolean() && completed->get<bool>();
    if (const auto order = item.find("order"); order != item.end() && order->is_number()) {
        out.order = order->get<double>();
    }
    const auto measure = item.find("measure");
    // A null measure counts as no measure, which makes the item a plain note and not a rejected
    // one.
    if (measure == item.end() || measure->is_null()) return out;
    out.has_measure = true;
    auto parsed = parse_measure_item(*measure);
    if (parsed) {
        out.stint = parsed->stint;
        out.role = parsed->role;
        out.measure = std::move(parsed->measure);
        return out;
    }
    out.measure_error = std::move(parsed.error());
    // A refused measure keeps its place if its stint and role can still be read. With a bad
    // minLaps in the primary of stint 2, the stint is later dropped with a warning; without the
    // place, stint 2 could look missing and fail the whole phase.
    const auto stint = read_stint_number(*measure);
    const auto role = read_role(*measure);
    if (measure->is_object() && stint && role) {
        out.stint = stint;
        out.role = *role;
    }
    return out;
}

// Looks at version and kind alone, before the items are parsed. A qualifying measure with bad
// params passes here and is refused later by read_item.
bool names_v2_qualifying(const Json& items) {
    if (!items.is_array()) return false;
    return std::any_of(items.begin(), items.end(), [](const Json& item) {
        if (!item.is_object()) return false;
        const auto measure = item.find("measure");
        if (measure == item.end() || !measure->is_object()) return false;
        const auto version = measure->find("version");
        const auto kind = measure->find("kind");
        return version != measure->end() && is_integer_value(*version, 2) && kind != measure->end() &&
               kind->is_string() && kind->get_ref<const std::string&>() == "qualifying";
    });
}

// The detail carries the value found: none when it is missing or null, the JSON text when it is
// not a string, otherwise the string itself. This runs before the check that `items` is an array,
// so a qualifying phase without items fails as not_practice and not as malformed.
std::expected<PracticeType, PlanDerivationError> read_session_type(const Json& phase) {
    const auto it = phase.find("sessionType");
    if (it == phase.end() || it->is_null()) return std::unexpected(derivation_error(PlanDerivationKind::not_practice));
    if (!it->is_string()) {
        return std::unexpected(derivation_error(PlanDerivationKind::not_practice, core::write_json(*it)));
    }
    const auto& text = it->get_ref<const std::string&>();
    const auto type = parse_practice_type(text);
    if (!type) return std::unexpected(derivation_error(PlanDerivationKind::not_practice, text));
    // A qualifying plan needs a qualifying measure it can judge.
    const auto items = phase.find("items");
    if (*type == PracticeType::quali && (items == phase.end() || !names_v2_qualifying(*items))) {
        return std::unexpected(derivation_error(PlanDerivationKind::not_practice, text));
    }
    return *type;
}

// A missing or null value means retry without a warning; a value that is not understood also means
// retry, but is reported.
OnMiss read_on_miss(const Json& phase, std::vector<PlanWarning>& warnings) {
    const auto it = phase.find("onMiss");
    if (it == phase.end() || it->is_null()) return OnMiss::retry;
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text == "retry") return OnMiss::retry;
        if (text == "advance") return OnMiss::advance;
        warnings.push_back(OnMissDefaulted{text});
        return OnMiss::retry;
    }
    warnings.push_back(OnMissDefaulted{core::write_json(*it)});
    return OnMiss::retry;
}

// Borrowed pointers into the item vector of plan_from_phase, which must not grow or be sorted
// again while these are in use.
struct StintItems {
    std::vector<const PhaseItem*> all;  // in sorted order
    std::vector<const PhaseItem*> primaries;
    std::vector<const PhaseItem*> conditions;
};

// The map runs in ascending order, so counting up from 1 finds the first gap: stints 1 and 3 give
// "missing stint 2". Items whose measure was refused still count, so a broken second primary is an
// error as well. An empty map passes and is caught later as no_stints.
std::optional<PlanDerivationError> check_stint_shape(const std::map<std::uint64_t, StintItems>& stints) {
    std::uint64_t expected = 1;
    for (const auto& [number, items] : stints) {
        if (number != expected) {
            return derivation_error(PlanDerivationKind::invalid_stints,
                                    "stints must be contiguous from 1 (missing stint " + std::to_string(expected) + ")");
        }
        ++expected;
    }
    for (const auto& [number, items] : stints) {
        if (items.primaries.size() != 1) {
            return derivation_error(PlanDerivationKind::invalid_stints,
                                    "stint " + std::to_string(number) + " must have exactly one primary (has " +
                                        std::to_string(items.primaries.size()) + ")");
        }
        if (items.conditions.size() > kMaxConditions) {
            return derivation_error(PlanDerivationKind::invalid_stints,
                                    "stint " + std::to_string(number) + " has " +
                                        std::to_string(items.conditions.size()) + " conditions (max " +
                                        std::to_string(kMaxConditions) + ")");
        }
    }
    return std::nullopt;
}

// The item must have a parsed measure, which is dereferenced without a test; callers check this
// first.
PlannedObjective objective_of(const PhaseItem& item) { return PlannedObjective{item.item_id, item.label, *item.measure}; }

}  // namespace

std::expected<DerivedPlan, PlanDerivationError> plan_from_phase(const Json& phase, const std::string& preparation_id,
                                                                const std::string& race_event_id,
                                                                const std::string& revision, const std::string& title) {
    if (!phase.is_object()) {
        return std::unexpected(derivation_error(PlanDerivationKind::malformed, "phase must be an object"));
    }
    const auto id = phase.find("id");
    // With npos as the limit the length cannot fail, which leaves the check for blank text.
    if (id == phase.end() || !id->is_string() || !text_fits(id->get_ref<const std::string&>(), std::string::npos)) {
        return std::unexpected(derivation_error(PlanDerivationKind::malformed, "phase id must be a string"));
    }
    auto session_type = ZV_TRY(read_session_type(phase));

    std::vector<PlanWarning> warnings;
    const OnMiss on_miss = read_on_miss(phase, warnings);

    const auto items_it = phase.find("items");
    if (items_it == phase.end() || !items_it->is_array()) {
        return std::unexpected(derivation_error(PlanDerivationKind::malformed, "items must be an array"));
    }
    std::vector<PhaseItem> items;
    for (std::size_t k = 0; k < items_it->size(); ++k) {
        const Json& item = (*items_it)[k];
        if (!item.is_object()) {
            warnings.push_back(ItemDropped{k, "item must be an object"});
            continue;
        }
        items.push_back(read_item(item, k));
    }
    // Stable, so equal or missing orders keep their input sequence: orders 2, none, 1, none come
    // out as third, first, second, fourth item.
    std::stable_sort(items.begin(), items.end(),
                     [](const PhaseItem& a, const PhaseItem& b) { return a.order < b.order; });

    ProgramPlan plan{.origin = PreparationOrigin{preparation_id, race_event_id, id->get<std::string>(), revision},
                     .title = title,
                     .session_type = session_type,
                     .on_miss = on_miss};
    std::map<std::uint64_t, StintItems> stints;
    for (const auto& item : items) {
        // An item gets one warning at most, and its own fault outranks that of its measure. Even
        // an invalid item still joins its stint below, so that the shape check sees the layout as
        // it was written.
        if (!item.valid()) {
            warnings.push_back(ItemDropped{item.position, *item.invalid});
        } else if (item.measure_error) {
            warnings.push_back(MeasureRejected{item.item_id, *item.measure_error});
        }
        if (item.in_stint()) {
            auto& stint = stints[*item.stint];
            stint.all.push_back(&item);
            (item.role == ObjectiveRole::primary ? stint.primaries : stint.conditions).push_back(&item);
        } else if (item.valid()) {
            plan.notes.push_back(item.note());
        }
    }
    if (auto shape = check_stint_shape(stints)) return std::unexpected(std::move(*shape));

    // Once set, this stays set, so later stints are dropped for the same reason and the kept ones
    // run from 1 without a gap. If the primary of stint 2 cannot run, stint 1 stays, and 2 and 3
    // both go with "the primary of stint 2 cannot run".
    std::optional<std::string> dropping;
    for (const auto& [number, stint_items] : stints) {
        // check_stint_shape has made sure that there is exactly one primary.
        const PhaseItem& primary = *stint_items.primaries.front();
        if (!dropping && number > kMaxStints) dropping = "more than " + std::to_string(kMaxStints) + " stints";
        if (!dropping && !primary.runs()) dropping = "the primary of stint " + std::to_string(number) + " cannot run";
        if (dropping) {
            warnings.push_back(StintDropped{number, *dropping});
            // The valid items of a dropped stint, its primary included, live on as notes of the
            // plan; invalid ones have already been reported.
            for (const PhaseItem* item : stint_items.all) {
                if (item->valid()) plan.notes.push_back(item->note());
            }
            continue;
        }
        PlannedStint stint{.index = static_cast<std::uint8_t>(number),
                           .id = "stint-" + std::to_string(number),
                           .label = primary.label,
                           .primary = objective_of(primary)};
        for (const PhaseItem* condition : stint_items.conditions) {
            if (!condition->valid()) continue;
            // Unlike a primary, a condition with a refused measure does not cost the stint: it
            // becomes a note of that stint.
            if (condition->measure) {
                stint.conditions.push_back(objective_of(*condition));
            } else {
                stint.notes.push_back(condition->note());
            }
        }
        plan.stints.push_back(std::move(stint));
    }
    // Reached when no item names a stint, or when the primary of stint 1 cannot run and takes the
    // later stints with it.
    if (plan.stints.empty()) return std::unexpected(derivation_error(PlanDerivationKind::no_stints));
    // A last check of the assembled plan as a whole, for rules the steps above do not test
    // themselves.
    if (auto checked = validate_plan(plan); !checked) {
        return std::unexpected(derivation_error(PlanDerivationKind::invalid, std::move(checked.error())));
    }
    return DerivedPlan{std::move(plan), std::move(warnings)};
}

}  // namespace zv::programme_model
