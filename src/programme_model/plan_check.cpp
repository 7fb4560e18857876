/*
 * Decides whether a plan already held in memory keeps the limits on its texts, counts and
 * numbering, and whether two car and track combinations count as the same. validate_plan goes from
 * the plan's own fields to each stint, objective and note, and returns the first failure with its
 * path. Text length is counted in code points, not bytes, through text_fits. The functions only
 * read their arguments and share no state.
 */
#include "programme_model/plan_check.hpp"

#include "core/simulator_kind.hpp"
#include "core/source_identity.hpp"
#include "core/utf8.hpp"
#include "programme_model/measure_read.hpp"

#include <utility>

namespace zv::programme_model {

namespace {

// Spaces and line separators count as blank, so a label made only of U+3000 is refused by
// text_fits. U+200B lies just past the range ending at U+200A and counts as text.
bool is_blank_character(char32_t cp) {
    // Unicode White_Space without U+0085, and the byte order mark.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

using Check = std::expected<void, std::string>;

Check check_failure(const std::string& path, std::string_view message) {
    return std::unexpected(path + ": " + std::string(message));
}

Check check_text(std::string_view text, std::size_t max, const std::string& path) {
    if (text_fits(text, max)) return {};
    return check_failure(path, "blank or longer than " + std::to_string(max) + " characters");
}

Check check_note(const PlannedNote& note, const std::string& path) {
    if (auto r = check_text(note.item_id, kMaxIdChars, path + ".itemId"); !r) return r;
    return check_text(note.label, kMaxLabelChars, path + ".label");
}

Check check_objective(const PlannedObjective& objective, const std::string& path) {
    if (auto r = check_text(objective.item_id, kMaxIdChars, path + ".itemId"); !r) return r;
    if (auto r = check_text(objective.label, kMaxLabelChars, path + ".label"); !r) return r;
    if (auto r = validate_measure(objective.measure); !r) return check_failure(path + ".measure", r.error());
    return {};
}

// Origin texts have no length limit: npos as the maximum leaves only the checks for valid UTF-8
// and a non-blank character. The message says "must not be empty" in all these cases.
Check check_origin(const PlanOrigin& origin) {
    const auto present = [](std::string_view text, std::string_view field) -> Check {
        if (!text_fits(text, std::string_view::npos)) return check_failure("origin." + std::string(field), "must not be empty");
        return {};
    };
    if (const auto* preset = std::get_if<PresetOrigin>(&origin)) return present(preset->preset_id, "presetId");
    // With two alternatives, an origin that is not a preset must be a preparation. A third
    // alternative would make this std::get throw.
    const auto& prep = std::get<PreparationOrigin>(origin);
    if (auto r = present(prep.preparation_id, "preparationId"); !r) return r;
    if (auto r = present(prep.race_event_id, "raceEventId"); !r) return r;
    if (auto r = present(prep.phase_id, "phaseId"); !r) return r;
    return present(prep.revision, "revision");
}

Check check_stint(const PlannedStint& stint, std::size_t j) {
    const std::string path = "stints[" + std::to_string(j) + "]";
    // Position j from 0 must hold stint j + 1, which rules out gaps, duplicates and wrong order at
    // once. Indices 1, 3 fail at j = 1 with "missing stint 2".
    if (stint.index != j + 1) {
        return check_failure(path + ".index", "stints must be contiguous from 1 (missing stint " + std::to_string(j + 1) + ")");
    }
    if (auto r = check_text(stint.id, kMaxIdChars, path + ".id"); !r) return r;
    if (auto r = check_text(stint.label, kMaxLabelChars, path + ".label"); !r) return r;
    if (stint.conditions.size() > kMaxConditions) {
        return check_failure(path + ".conditions", "stint " + std::to_string(stint.index) + " has " +
                                              std::to_string(stint.conditions.size()) + " conditions (max " +
                                              std::to_string(kMaxConditions) + ")");
    }
    // The 1 is the primary. With a limit of 8, a stint with two conditions has room for five
    // notes, and one without conditions for seven.
    if (1 + stint.conditions.size() + stint.notes.size() > kMaxStintEntries) {
        return check_failure(path, "more than " + std::to_string(kMaxStintEntries) + " objectives");
    }
    if (auto r = check_objective(stint.primary, path + ".primary"); !r) return r;
    for (std::size_t i = 0; i < stint.conditions.size(); ++i) {
        if (auto r = check_objective(stint.conditions[i], path + ".conditions[" + std::to_string(i) + "]"); !r) {
            return r;
        }
    }
    for (std::size_t i = 0; i < stint.notes.size(); ++i) {
        if (auto r = check_note(stint.notes[i], path + ".notes[" + std::to_string(i) + "]"); !r) return r;
    }
    return {};
}

}  // namespace

// Validity is tested before decoding. The length covers blank characters too, and one non-blank
// character is enough to pass, so empty text fails. 96 letters of two bytes each take 192 bytes
// and still fit a maximum of 96.
bool text_fits(std::string_view text, std::size_t max) {
    if (!core::is_valid_utf8(text)) return false;
    const auto points = core::code_points_of(text);
    if (points.size() > max) return false;
    for (const char32_t cp : points) {
        if (!is_blank_character(cp)) return true;
    }
    return false;
}

// Looser than text_fits: text of blanks only is accepted, and the limit is 256 code points.
bool is_valid_combo_part(std::string_view text) {
    return !text.empty() && core::is_valid_utf8(text) && core::code_point_count(text) <= 256;
}

// The car is required, while track and layout are checked only when present. A combination without
// a track can be valid, yet combos_match will not match it with anything.
bool is_valid_combo(const ComboKeys& combo) {
    if (combo.sim != "lmu" && combo.sim != "iracing") return false;
    if (!is_valid_combo_part(combo.car_id)) return false;
    if (combo.track_id && !is_valid_combo_part(*combo.track_id)) return false;
    return !combo.layout_id || is_valid_combo_part(*combo.layout_id);
}

// A missing track on either side means no match, even against an identical combination. The
// simulators are compared first, so a.sim can stand for both in the calls below.
bool combos_match(const ComboKeys& a, const ComboKeys& b) {
    if (!a.track_id || !b.track_id || a.sim != b.sim || *a.track_id != *b.track_id) return false;
    if (!core::canonical_ids_match(a.sim, a.car_id, b.car_id)) return false;
    // Two missing layouts agree, but a missing one does not match a known one. After this line
    // both can be dereferenced.
    if (!a.layout_id || !b.layout_id) return !a.layout_id && !b.layout_id;
    return core::same_track_layout(a.sim, *a.track_id, *a.layout_id, *b.layout_id);
}

std::expected<void, std::string> validate_plan(const ProgramPlan& plan) {
    // Comes before the other checks, so a wrong primary measure is reported ahead of a bad title.
    // Only primaries are bound by it; conditions may carry other measures. An empty stint list
    // passes the loop and is refused further down.
    if (plan.session_type == PracticeType::quali) {
        for (const auto& stint : plan.stints) {
            if (!is_v2_qualifying(stint.primary.measure)) {
                return std::unexpected(std::string("Qualy requires a version 2 qualifying measure"));
            }
        }
    }
    if (auto r = check_text(plan.title, kMaxLabelChars, "title"); !r) return r;
    if (auto r = check_origin(plan.origin); !r) return r;
    if (plan.stints.empty()) return check_failure("stints", "fewer than 1 entries");
    if (plan.stints.size() > kMaxStints) return check_failure("stints", "more than " + std::to_string(kMaxStints) + " entries");
    for (std::size_t j = 0; j < plan.stints.size(); ++j) {
        if (auto r = check_stint(plan.stints[j], j); !r) return r;
    }
    // Notes of the plan itself have no limit on their number, only on their texts, unlike the
    // notes inside a stint.
    for (std::size_t i = 0; i < plan.notes.size(); ++i) {
        if (auto r = check_note(plan.notes[i], "notes[" + std::to_string(i) + "]"); !r) return r;
    }
    return {};
}

}  // namespace zv::programme_model
