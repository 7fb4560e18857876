/*
 * Builds the sentences spoken for practice programme call-outs, in English or Spanish. Each public
 * text function takes one payload and puts its sentence together from shared helpers: a number is
 * formatted for its value kind, gets its unit, and is then worded according to the objective's
 * focus and comparison. Focus, value kind, verdict and reason arrive as plain bytes, and codes
 * without a case of their own fall to a default wording. Nothing is stored between calls.
 */
#include "callouts/programme_texts.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "callouts/format.hpp"
#include "kernel/lap/frame_analysis.hpp"

namespace zv::callouts {

namespace {

// Indexed directly by the focus byte, so the order must follow ProgrammeFocus. The first entry
// also serves for bytes beyond the end.
constexpr std::array<TextPair, 11> kFocusNames{{
    {"qualifying", "clasificación"},
    {"laps", "vueltas"},
    {"fast lap", "vuelta rápida"},
    {"consistency", "consistencia"},
    {"long run", "tanda larga"},
    {"pace", "ritmo"},
    {"fuel", "consumo"},
    {"degradation", "degradación"},
    {"braking", "frenada"},
    {"no incidents", "sin incidentes"},
    {"notes", "notas"},
}};

constexpr std::uint8_t focus_code(ProgrammeFocus focus) { return static_cast<std::uint8_t>(focus); }
// Has to be constexpr, because its results are used as case labels below.
constexpr std::uint8_t kind_code(ObjectiveValueKind kind) { return static_cast<std::uint8_t>(kind); }

// Not a number and negative values count as 0.
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

// Nearest integer, ties to even, of a value that is not negative.
double round_half_even(double value) {
    const double floor = std::floor(value);
    const double rest = value - floor;
    // 2.5 stays at 2 because 2 is even, while 3.5 goes up to 4.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(floor, 2.0) != 0.0)) return floor + 1.0;
    return floor;
}

// Empty for kinds whose number is spoken alone, such as laps and lap times; format_objective_value
// then adds neither a space nor a unit.
std::string_view unit_text(std::uint8_t value_kind, CalloutLanguage language) {
    switch (value_kind) {
        case kind_code(ObjectiveValueKind::litres_per_lap): return is_english(language) ? "litres per lap" : "litros por vuelta";
        case kind_code(ObjectiveValueKind::seconds_per_lap): return is_english(language) ? "per lap" : "por vuelta";
        case kind_code(ObjectiveValueKind::metres): return is_english(language) ? "metres" : "metros";
        default: return {};
    }
}

// Laps and metres become whole numbers, with negative values as 0, and lap times are written as a
// clock time. Other kinds are passed on with two decimals and are not limited to positive values
// here.
std::string number_text(double value, std::uint8_t value_kind, CalloutLanguage language) {
    switch (value_kind) {
        case kind_code(ObjectiveValueKind::laps):
        case kind_code(ObjectiveValueKind::metres):
            return format_decimal_localized(round_half_even(non_negative(value)), 0, language);
        case kind_code(ObjectiveValueKind::lap_time): return format_lap_time_clock(kernel::clamp_milliseconds(value), language);
        default: return format_decimal_localized(value, 2, language);
    }
}

std::string stint_label(const ProgramStageStart& start, CalloutLanguage language) {
    const unsigned stint = start.stint;
    const unsigned attempt = start.attempt;
    // Attempts 0 and 1 are both treated as the first and not mentioned. Stint 2 on attempt 3 gives
    // "Stint 2, attempt 3".
    if (attempt < 2) return is_english(language) ? fmt::format("Stint {}", stint) : fmt::format("Tanda {}", stint);
    return is_english(language) ? fmt::format("Stint {}, attempt {}", stint, attempt)
                             : fmt::format("Tanda {}, intento {}", stint, attempt);
}

// Codes outside 1 to 4 are spoken as a pit stop. Code 5 does not come from the programme triggers,
// which raise no candidate for it.
std::string_view run_break_reason(std::uint8_t reason, CalloutLanguage language) {
    switch (reason) {
        case 1: return is_english(language) ? "off track" : "salida de pista";
        case 2: return is_english(language) ? "caution" : "amarilla";
        case 3: return is_english(language) ? "incident" : "incidente";
        case 4: return is_english(language) ? "contact" : "contacto";
        default: return is_english(language) ? "pit" : "boxes";
    }
}

// The most words a stint start may have before the target is left out.
constexpr std::size_t kStageStartMaxTextPair = 12;

}  // namespace

std::string_view programme_focus_name(std::uint8_t focus, CalloutLanguage language) {
    return (focus < kFocusNames.size() ? kFocusNames[focus] : kFocusNames[0]).in(language);
}

std::string format_objective_value(double value, std::uint8_t value_kind, CalloutLanguage language) {
    std::string text = number_text(value, value_kind, language);
    const std::string_view unit = unit_text(value_kind, language);
    if (!unit.empty()) {
        text += ' ';
        text += unit;
    }
    return text;
}

std::string format_clean_laps(double value, CalloutLanguage language) {
    // Halves are rounded upwards here, so 2.5 becomes 3, unlike in number_text, where ties go to
    // the even number. The singular is chosen after rounding, so 0.6 is also "1 clean lap".
    const double laps = std::round(non_negative(value));
    const std::string n = format_decimal_localized(laps, 0, language);
    if (laps == 1.0) return is_english(language) ? "1 clean lap" : "1 vuelta limpia";
    return is_english(language) ? fmt::format("{} clean laps", n) : fmt::format("{} vueltas limpias", n);
}

// Gives a phrase only for a laps or long run focus whose target is a number of laps. The phrase
// already says what the stint is about, so callers use it in place of the focus name. Only the
// lower value is read, even for a range.
std::optional<std::string> objective_label(const ObjectiveTarget& target, CalloutLanguage language) {
    const bool lap_focus = target.focus == focus_code(ProgrammeFocus::laps) ||
                           target.focus == focus_code(ProgrammeFocus::long_run);
    if (target.form == 2 || !lap_focus || target.value_kind != kind_code(ObjectiveValueKind::laps)) {
        return std::nullopt;
    }
    return format_clean_laps(target.value, language);
}

// The order of the checks decides the wording. A fast lap comes first, so its comparison is never
// spoken; under and at least come before the form, so a range with one of those comparisons names
// only its first value. Empty when there is no target and the focus is not a fast lap.
std::optional<std::string> objective_target_text(const ObjectiveTarget& target, CalloutLanguage language) {
    const bool fast_lap = target.focus == focus_code(ProgrammeFocus::fast_lap);
    if (target.form == 2) {
        if (!fast_lap) return std::nullopt;
        return std::string(is_english(language) ? "this stint sets your base" : "esta tanda fija tu base");
    }
    const std::string value = format_objective_value(target.value, target.value_kind, language);
    if (fast_lap) return is_english(language) ? fmt::format("target {}", value) : fmt::format("objetivo {}", value);
    if (target.comparison == 0) {
        if (target.focus == focus_code(ProgrammeFocus::consistency)) {
            return is_english(language) ? fmt::format("spread under {}", value) : fmt::format("dispersión bajo {}", value);
        }
        return is_english(language) ? fmt::format("under {}", value) : fmt::format("bajo {}", value);
    }
    if (target.comparison == 1) {
        return is_english(language) ? fmt::format("at least {}", value) : fmt::format("al menos {}", value);
    }
    if (target.form == 0) return value;
    // The unit is said once, after the upper value: 20 and 30 in metres give "20 to 30 metres".
    const std::string low = number_text(target.value, target.value_kind, language);
    const std::string high = format_objective_value(target.upper, target.value_kind, language);
    return is_english(language) ? fmt::format("{} to {}", low, high) : fmt::format("de {} a {}", low, high);
}

// Tries the clean laps phrase first, then focus with target, and falls back to stint and focus
// alone. A laps focus with a target of 10 laps on the first attempt of stint 1 gives "Stint 1: 10
// clean laps."
std::string program_stage_start_text(const ProgramStageStart& start, CalloutLanguage language) {
    const std::string label = stint_label(start, language);
    const std::string_view focus = programme_focus_name(start.focus, language);
    std::string short_form = fmt::format("{}, {}.", label, focus);
    std::string text;
    if (const auto clean = objective_label(start.target, language)) {
        text = fmt::format("{}: {}.", label, *clean);
    } else if (const auto target = objective_target_text(start.target, language)) {
        text = fmt::format("{}, {}: {}.", label, focus, *target);
    } else {
        return short_form;
    }
    // The limit applies to the finished sentence, label included, so a repeated attempt can push a
    // target out that would fit on the first one. The target is dropped whole rather than cut.
    return count_words(text) > kStageStartMaxTextPair ? short_form : text;
}

std::string program_objective_met_text(const ProgramObjectiveMet& met, CalloutLanguage language) {
    const std::string bare = is_english(language) ? "Objective met." : "Objetivo cumplido.";
    if (!met.detail_present) return bare;
    std::string detail;
    // Tested before the value kind, so for these focuses the value is spoken as a lap count even
    // when the kind is none.
    if (met.focus == focus_code(ProgrammeFocus::laps) || met.focus == focus_code(ProgrammeFocus::long_run)) {
        detail = format_clean_laps(met.value, language);
    } else if (met.value_kind == kind_code(ObjectiveValueKind::none)) {
        return bare;
    } else {
        const std::string value = format_objective_value(met.value, met.value_kind, language);
        if (met.focus == focus_code(ProgrammeFocus::fast_lap)) {
            detail = is_english(language) ? fmt::format("best lap {}", value) : fmt::format("mejor vuelta {}", value);
        } else if (met.focus == focus_code(ProgrammeFocus::consistency)) {
            detail = is_english(language) ? fmt::format("spread {}", value) : fmt::format("dispersión {}", value);
        } else {
            // The focus name introduces the value: braking with 49.6 metres gives "Objective met:
            // braking 50 metres."
            detail = fmt::format("{} {}", programme_focus_name(met.focus, language), value);
        }
    }
    return is_english(language) ? fmt::format("Objective met: {}.", detail) : fmt::format("Objetivo cumplido: {}.", detail);
}

std::string program_stage_complete_text(const ProgramStageComplete& complete, CalloutLanguage language) {
    // A completed programme ignores the advancing flag and the next objective. Verdict 0 means
    // here that all stints were perfect, so the counts are spoken only for other verdicts.
    if (complete.result == 2) {
        if (complete.verdict == 0) {
            return choose_language_text("Programme complete, every stint perfect.",
                                        "Programa completado, todas las tandas perfectas.", language);
        }
        const unsigned perfect = complete.perfect;
        const unsigned total = complete.total;
        return is_english(language) ? fmt::format("Programme complete, {} of {} stints perfect.", perfect, total)
                                 : fmt::format("Programa completado, {} de {} tandas perfectas.", perfect, total);
    }
    std::string_view word;
    switch (complete.verdict) {
        case 0: word = is_english(language) ? "Stint complete" : "Tanda completada"; break;
        case 1: word = is_english(language) ? "Stint half done" : "Tanda a medias"; break;
        default: word = is_english(language) ? "Objective missed" : "Objetivo no cumplido"; break;
    }
    // Checked before the next objective, since a stint that is repeated must not announce the one
    // after it.
    if (!complete.advancing) {
        return is_english(language) ? fmt::format("{}, going again.", word) : fmt::format("{}, se repite.", word);
    }
    // There is no next objective after the last stage or when the following stage has none open;
    // the sentence then ends with the verdict.
    if (!complete.next) return fmt::format("{}.", word);
    const auto clean = objective_label(*complete.next, language);
    // Verdict 1 with a next target of 8 laps gives "Stint half done. Next: 8 clean laps." Other
    // objectives are named by focus only, without their target.
    const std::string next = clean ? *clean : std::string(programme_focus_name(complete.next->focus, language));
    return is_english(language) ? fmt::format("{}. Next: {}.", word, next) : fmt::format("{}. Siguiente: {}.", word, next);
}

// The laps are those counted before the break: 7 of 10 with reason 1 gives "Run reset: off track,
// 7 of 10."
std::string program_run_broken_text(const ProgramRunBroken& broken, CalloutLanguage language) {
    const std::string_view reason = run_break_reason(broken.reason, language);
    return is_english(language) ? fmt::format("Run reset: {}, {} of {}.", reason, broken.laps, broken.required)
                             : fmt::format("Tanda reiniciada: {}, {} de {}.", reason, broken.laps, broken.required);
}

std::string program_progress_text(const ProgramProgress& progress, CalloutLanguage language) {
    // Only the required count carries the unit, so 5 of 12 is spoken as "5 of 12 clean laps."
    const std::string required = format_clean_laps(static_cast<double>(progress.required), language);
    return is_english(language) ? fmt::format("{} of {}.", progress.done, required)
                             : fmt::format("{} de {}.", progress.done, required);
}

}  // namespace zv::callouts
