/*
 * Builds the built-in three-stint practice plan, applies the driver's overrides to it, and writes
 * the objective labels in English or Spanish. build_standard_preset first assembles the full
 * preset, then checks the override indexes, swaps or drops stints, renumbers what is left and
 * validates the whole plan. An override can change a measure's parameters but not its kind.
 * Failures come back as one error code with a detail text, and no partly changed plan is returned.
 */
#include "programmes/standard_preset.hpp"

#include "programme_model/measure_read.hpp"
#include "programme_model/plan_check.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <variant>

namespace zv::programmes {

namespace {

using programme_model::Measure;

struct PresetStintText {
    std::string_view item_id;
    std::string_view en;
    std::string_view es;
};

// Entry i belongs to the measure preset_measure(i) returns, so both change together. The texts
// equal what objective_label produces for those measures; if they drift apart, a stint's wording
// would depend on whether it had been overridden.
constexpr std::array<PresetStintText, 3> kPresetStints{{
    {"standard-clean-laps", "5 clean laps in a row", "5 vueltas limpias seguidas"},
    {"standard-consistency", "Consistency: lap time spread \u2264 0.3% of your lap",
     "Consistencia: dispersi\u00f3n \u2264 0,3 % de tu vuelta"},
    {"standard-time-attack", "Fast lap: halfway to your ideal", "Vuelta r\u00e1pida: a medio camino de tu ideal"},
}};

// The default case serves index 2 and anything above it, so a fourth preset stint needs its own
// case or it would silently get the fast-lap measure.
Measure preset_measure(std::size_t i) {
    switch (i) {
        case 0: return programme_model::LapsV1{programme_model::LapsParams{.min_laps = 5, .consecutive = true}};
        case 1:
            return programme_model::ConsistencyV1{programme_model::ConsistencyParams{
                .last_n = 5, .max_sigma_pct = 0.3, .max_sigma_ms = std::nullopt, .max_pace_delta_pct = 1.5}};
        default: return programme_model::BestLapV1{programme_model::AverageHalfway{}, false};
    }
}

// A given practice type wins over the live session kind. With neither a type nor a practice or
// testing session the title says FP1, in line with the session type the plan falls back to.
std::string preset_title(Language language, std::optional<programme_model::PracticeType> practice_type,
                         std::optional<live::SessionKindTag> kind) {
    const bool es = language == Language::es;
    std::string label;
    if (practice_type) {
        // The digit is the enumerator's numeric value, so renumbering PracticeType would change
        // the titles.
        label = *practice_type == programme_model::PracticeType::quali
                    ? std::string("Qualy")
                    : "FP" + std::to_string(static_cast<int>(*practice_type));
    } else if (kind == live::SessionKindTag::practice) {
        label = es ? "Pr\u00e1ctica" : "Practice";
    } else if (kind == live::SessionKindTag::offline_testing) {
        label = "Test";
    } else {
        label = "FP1";
    }
    return std::string(es ? "Programa est\u00e1ndar" : "Standard programme") + " \u00b7 " + label;
}

ProgrammeError preset_override_refusal(std::string detail) {
    return ProgrammeError{ProgrammeErrorCode::invalid_overrides, std::move(detail)};
}

std::string laps_label(const programme_model::LapsParams& params, Language language) {
    const bool one = params.min_laps == 1;
    std::string text = std::to_string(params.min_laps);
    if (language == Language::en) {
        text += one ? " clean lap" : " clean laps";
        if (params.consecutive) text += " in a row";
    } else {
        text += one ? " vuelta limpia" : " vueltas limpias";
        if (params.consecutive) text += one ? " seguida" : " seguidas";
    }
    return text;
}

std::string consistency_label(const programme_model::ConsistencyParams& params, Language language) {
    const bool en = language == Language::en;
    // The percentage is preferred when both limits are set. With neither, the label names the
    // objective without a figure.
    if (params.max_sigma_pct) {
        const auto x = decimal_text(*params.max_sigma_pct, language);
        return en ? "Consistency: lap time spread \u2264 " + x + "% of your lap"
                  : "Consistencia: dispersi\u00f3n \u2264 " + x + " % de tu vuelta";
    }
    if (params.max_sigma_ms) {
        // Milliseconds are shown as seconds: 250 becomes "0.25 s" in English and "0,25 s" in
        // Spanish.
        const auto x = decimal_text(*params.max_sigma_ms / 1000.0, language);
        return en ? "Consistency: lap time spread \u2264 " + x + " s" : "Consistencia: dispersi\u00f3n \u2264 " + x + " s";
    }
    return en ? "Consistency: lap time spread" : "Consistencia: dispersi\u00f3n";
}

std::string best_lap_label(const programme_model::BestLapMode& mode, Language language) {
    const bool en = language == Language::en;
    if (std::holds_alternative<programme_model::IdealHalfway>(mode)) {
        return en ? "Fast lap: go for your ideal" : "Vuelta r\u00e1pida: a por tu ideal";
    }
    if (std::holds_alternative<programme_model::AverageHalfway>(mode)) {
        return en ? "Fast lap: halfway to your ideal" : "Vuelta r\u00e1pida: a medio camino de tu ideal";
    }
    if (const auto* minus = std::get_if<programme_model::PreviousBestMinus>(&mode)) {
        const auto x = decimal_text(minus->margin_ms / 1000.0, language);
        return en ? "Fast lap: beat your best by " + x + " s"
                  : "Vuelta r\u00e1pida: mejora tu mejor vuelta en " + x + " s";
    }
    // The three modes above have returned by now, so the mode has to be AbsoluteLap; std::get
    // would throw for a new mode without a branch of its own.
    const auto t = lap_time_text(std::get<programme_model::AbsoluteLap>(mode).absolute_ms, language);
    return en ? "Fast lap: under " + t : "Vuelta r\u00e1pida: por debajo de " + t;
}

std::string qualifying_label(std::uint8_t attempts, Language language) {
    const auto n = std::to_string(attempts);
    return language == Language::en ? "Qualifying: " + n + " flying attempts" : "Qualy: " + n + " intentos lanzados";
}

// The override's measure for one stint, or the refusal's detail.
std::expected<Measure, std::string> override_measure(const Measure& preset, const core::Json& params,
                                                     std::uint8_t index) {
    // The preset measure is written out only to learn its kind, under which the override's
    // parameters are then read. That ties an override to the preset's kind.
    const auto written = programme_model::measure_plan_json(preset);
    if (!written.is_object() || !written.contains("kind")) return std::unexpected("the preset's measure has no kind");
    // Stint and role are there to make a complete item for the parser; only the measure is taken
    // from the result, so the fixed 1 does not affect which stint is changed.
    const core::Json item{{"kind", written["kind"]}, {"params", params}, {"stint", 1}, {"role", "primary"}};
    auto read = programme_model::parse_measure_item(item);
    const auto number = std::to_string(index);
    if (!read) return std::unexpected("stint " + number + ": invalid params: " + read.error());
    // Parsing alone does not settle whether the values are acceptable, so a measure that reads
    // well can still be refused here. The number in the message is the stint's preset position,
    // because renumbering comes later.
    if (auto checked = programme_model::validate_measure(read->measure); !checked) {
        return std::unexpected("stint " + number + ": " + checked.error());
    }
    return std::move(read->measure);
}

}  // namespace

std::string decimal_text(double value, Language language) {
    std::array<char, 64> buffer{};
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.3f", value);
    std::string text(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    // Zeros are stripped only when there is a decimal point, and stripping stops at it: "0.300"
    // becomes "0.3", and "10.000" becomes "10." and then "10", keeping the zero of the whole part.
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (language == Language::es) {
        // The comma goes in last because the trimming above looks for a point.
        for (auto& c : text) {
            if (c == '.') c = ',';
        }
    }
    return text;
}

std::string lap_time_text(double ms, Language language) {
    // Rounding comes before the split so that a carry reaches the minutes: 59999.6 becomes 60000
    // and prints as "1:00.000".
    const double rounded = std::round(ms);
    // Written as a negated comparison so that NaN, which compares false, ends up as zero along
    // with negative times.
    const auto r = !(rounded > 0) ? std::uint64_t{0} : static_cast<std::uint64_t>(rounded);
    std::array<char, 64> buffer{};
    // For 83456 ms: 83456 / 60000 gives 1 minute, the remaining 23456 gives 23 seconds, and 456 is
    // left, so "1:23.456", or "1:23,456" in Spanish.
    const int n = std::snprintf(buffer.data(), buffer.size(), "%llu:%02llu%c%03llu",
                                static_cast<unsigned long long>(r / 60000),
                                static_cast<unsigned long long>((r % 60000) / 1000),
                                language == Language::es ? ',' : '.', static_cast<unsigned long long>(r % 1000));
    return std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string objective_label(const Measure& measure, Language language) {
    return std::visit(
        [language](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, programme_model::LapsV1> || std::is_same_v<M, programme_model::LapsV2>) {
                return laps_label(m.params, language);
            } else if constexpr (std::is_same_v<M, programme_model::ConsistencyV1> || std::is_same_v<M, programme_model::ConsistencyV2>) {
                return consistency_label(m.params, language);
            } else if constexpr (std::is_same_v<M, programme_model::BestLapV1>) {
                return best_lap_label(m.mode, language);
            } else if constexpr (std::is_same_v<M, programme_model::BestLapV2>) {
                // This version is labelled without looking at its contents, with the same text as
                // the ideal mode of BestLapV1.
                return best_lap_label(programme_model::IdealHalfway{}, language);
            } else {
                // Whatever is not handled above must have params.attempts; a new measure type
                // without that field fails to compile here.
                return qualifying_label(m.params.attempts, language);
            }
        },
        measure);
}

std::expected<programme_model::ProgramPlan, ProgrammeError> build_standard_preset(
    Language language, std::optional<programme_model::PracticeType> practice_type,
    std::optional<live::SessionKindTag> session_kind, const std::optional<PresetOverrides>& overrides) {
    programme_model::ProgramPlan plan;
    plan.origin = programme_model::PresetOrigin{std::string(kStandardPresetId)};
    plan.title = preset_title(language, practice_type, session_kind);
    // The session kind affects only the title: a live practice session without a practice type is
    // titled "Practice" yet planned as FP1.
    plan.session_type = practice_type.value_or(programme_model::PracticeType::fp1);
    plan.on_miss = programme_model::OnMiss::retry;
    for (std::size_t i = 0; i < kPresetStints.size(); ++i) {
        const auto& text = kPresetStints[i];
        const std::string label(language == Language::en ? text.en : text.es);
        const auto index = static_cast<std::uint8_t>(i + 1);
        plan.stints.push_back(programme_model::PlannedStint{
            .index = index,
            .id = "stint-" + std::to_string(index),
            .label = label,
            .primary = programme_model::PlannedObjective{std::string(text.item_id), label, preset_measure(i)},
        });
    }
    if (!overrides) return plan;

    // Every override is vetted before any stint changes.
    std::set<std::uint8_t> named;
    // Indexes refer to the preset's own numbering, 1 to 3, so 0 and 4 are refused.
    for (const auto& override_entry : overrides->stints) {
        const auto number = std::to_string(override_entry.index);
        if (override_entry.index < 1 || override_entry.index > plan.stints.size()) {
            return std::unexpected(preset_override_refusal("stint " + number + " is not in the preset"));
        }
        // The search further down keeps the last match, so without this refusal a second entry for
        // a stint would silently replace the first.
        if (!named.insert(override_entry.index).second) {
            return std::unexpected(preset_override_refusal("stint " + number + " is overridden twice"));
        }
    }
    std::vector<programme_model::PlannedStint> kept;
    for (auto& stint : plan.stints) {
        const StintOverride* found = nullptr;
        for (const auto& override_entry : overrides->stints) {
            if (override_entry.index == stint.index) found = &override_entry;
        }
        // A disabled stint is dropped before its parameters are read, so bad parameters on it do
        // not cause a refusal.
        if (found && !found->enabled) continue;
        if (found && found->params) {
            // A refusal here can come after earlier stints were already moved into kept; both
            // lists are local, so the caller sees only the error.
            auto measure = override_measure(stint.primary.measure, *found->params, stint.index);
            if (!measure) return std::unexpected(preset_override_refusal(std::move(measure.error())));
            // Must run before the measure is moved in below. A change the label does not show,
            // such as another max_pace_delta_pct, rewrites it with the same text.
            if (*measure != stint.primary.measure) {
                stint.label = objective_label(*measure, language);
                stint.primary.label = stint.label;
            }
            stint.primary.measure = std::move(*measure);
        }
        kept.push_back(std::move(stint));
    }
    if (kept.empty()) return std::unexpected(preset_override_refusal("every stint is unticked"));
    // Closes the gaps left by dropped stints: keeping 1 and 3 gives stint-1 and stint-2. The item
    // ids are untouched, so the third objective is still "standard-time-attack".
    for (std::size_t i = 0; i < kept.size(); ++i) {
        kept[i].index = static_cast<std::uint8_t>(i + 1);
        kept[i].id = "stint-" + std::to_string(i + 1);
    }
    plan.stints = std::move(kept);
    if (overrides->on_miss) plan.on_miss = *overrides->on_miss;
    // Runs last, on the renumbered stints and the final on_miss, to catch what checking single
    // measures cannot. The plan without overrides has returned earlier and does not pass through
    // here.
    if (auto checked = programme_model::validate_plan(plan); !checked) {
        const programme_model::PlanDerivationError refusal{programme_model::PlanDerivationKind::invalid, checked.error()};
        return std::unexpected(preset_override_refusal(programme_model::plan_derivation_message(refusal)));
    }
    return plan;
}

}  // namespace zv::programmes
