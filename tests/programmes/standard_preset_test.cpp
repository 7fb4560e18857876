/*
 * Checks the plan that build_standard_preset makes from a language, a practice type, a live
 * session kind and optional overrides. The tests move from the plain plan to refused overrides,
 * then to accepted ones that drop or retune stints, and end with the label and number texts. The
 * stint labels are compared both with literal texts and with objective_label, so the preset's
 * wording and the label rules have to change together, in English and in Spanish.
 */
#include "programmes/standard_preset.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

using core::Json;
using programme_model::PracticeType;
using live::SessionKindTag;

// Success becomes the word "built", so refusals and successes can be compared as plain strings.
// Language and session kind are fixed, which leaves the overrides and the practice type as the
// only inputs.
std::string refusal(const std::optional<PresetOverrides>& overrides,
                    std::optional<PracticeType> type = std::nullopt) {
    auto built = build_standard_preset(Language::en, type, SessionKindTag::practice, overrides);
    return built ? std::string("built") : format_programme_error(built.error());
}

TEST(StandardPreset, PlainPresetInBothLanguages) {
    const auto en = build_standard_preset(Language::en, std::nullopt, SessionKindTag::practice, std::nullopt);
    ASSERT_TRUE(en);
    // With no practice type given, the title takes its second part from the session kind, while
    // session_type falls back to fp1. The two can therefore differ, as they do here.
    EXPECT_EQ(en->title, "Standard programme \u00b7 Practice");
    EXPECT_EQ(en->session_type, PracticeType::fp1);
    EXPECT_EQ(en->on_miss, programme_model::OnMiss::retry);
    EXPECT_EQ(std::get<programme_model::PresetOrigin>(en->origin).preset_id, "standard-fp-v1");
    ASSERT_EQ(en->stints.size(), 3U);
    const std::array<std::string, 3> ids{"standard-clean-laps", "standard-consistency", "standard-time-attack"};
    const std::array<std::string, 3> labels{"5 clean laps in a row", "Consistency: lap time spread \u2264 0.3% of your lap",
                                            "Fast lap: halfway to your ideal"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Ids count from one and the vector from zero, so stints[0] is "stint-1".
        EXPECT_EQ(en->stints[i].id, "stint-" + std::to_string(i + 1));
        EXPECT_EQ(en->stints[i].primary.item_id, ids[i]);
        EXPECT_EQ(en->stints[i].label, labels[i]);
        EXPECT_EQ(en->stints[i].primary.label, labels[i]);
        // The fixed labels are the ones the label rules give.
        EXPECT_EQ(objective_label(en->stints[i].primary.measure, Language::en), labels[i]);
    }
    const auto es = build_standard_preset(Language::es, std::nullopt, SessionKindTag::offline_testing, std::nullopt);
    ASSERT_TRUE(es);
    EXPECT_EQ(es->title, "Programa est\u00e1ndar \u00b7 Test");
    // Spanish differs in more than the words: it has a decimal comma and a space before the
    // percent sign.
    EXPECT_EQ(es->stints[1].label, "Consistencia: dispersi\u00f3n \u2264 0,3 % de tu vuelta");
    for (const auto& stint : es->stints) EXPECT_EQ(objective_label(stint.primary.measure, Language::es), stint.label);

    struct TitleCase {
        std::optional<PracticeType> type;
        std::optional<SessionKindTag> kind;
        std::string label;
    };
    // A given type wins over the session kind, so fp10 in a practice session is titled FP10.
    // Without a type, a race or an unknown kind falls back to FP1, the same type the plain plan
    // gets.
    for (const auto& c : std::vector<TitleCase>{{PracticeType::fp10, SessionKindTag::practice, "FP10"},
                                                {PracticeType::quali, std::nullopt, "Qualy"},
                                                {std::nullopt, SessionKindTag::race, "FP1"},
                                                {std::nullopt, std::nullopt, "FP1"}}) {
        const auto plan = build_standard_preset(Language::es, c.type, c.kind, std::nullopt);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->title, "Programa est\u00e1ndar \u00b7 " + c.label);
    }
}

TEST(StandardPreset, OverrideRefusals) {
    // Each entry holds the stint's number in the preset, whether it stays ticked, and optional new
    // parameters. The second member, the on-miss choice, is left unset.
    const auto stints = [](std::vector<StintOverride> list) { return PresetOverrides{std::move(list), std::nullopt}; };
    // The preset has stints 1 to 3, so 4 and 0 are the nearest numbers outside it. The second case
    // shows that even unticking an unknown stint is refused rather than ignored.
    EXPECT_EQ(refusal(stints({{4, true, std::nullopt}})), "programInvalidOverrides: stint 4 is not in the preset");
    EXPECT_EQ(refusal(stints({{0, false, std::nullopt}})), "programInvalidOverrides: stint 0 is not in the preset");
    // The second mention refuses before the first one's bad parameters are looked at.
    EXPECT_EQ(refusal(stints({{2, true, Json{{"lastN", "x"}}}, {2, false, std::nullopt}})),
              "programInvalidOverrides: stint 2 is overridden twice");
    // Each entry is valid alone; the refusal comes from the plan that would be left with no stint.
    EXPECT_EQ(refusal(stints({{1, false, std::nullopt}, {2, false, std::nullopt}, {3, false, std::nullopt}})),
              "programInvalidOverrides: every stint is unticked");
    const auto bad_params = refusal(stints({{1, true, Json::array({1})}}));
    // The parameters are an array where an object is expected. Only the start of the sentence is
    // compared, and the full text is printed if that fails.
    EXPECT_TRUE(bad_params.starts_with("programInvalidOverrides: stint 1: invalid params: ")) << bad_params;
    const auto out_of_range = refusal(stints({{1, true, Json{{"minLaps", 60}, {"consecutive", true}}}}));
    // The measure reader range-checks as it reads, so its sentence comes after "invalid params".
    EXPECT_EQ(out_of_range, "programInvalidOverrides: stint 1: invalid params: minLaps must be between 1 and 50");
    // Quali is checked once overrides are given, and the preset's measures are of version 1.
    EXPECT_EQ(refusal(PresetOverrides{}, PracticeType::quali),
              "programInvalidOverrides: invalid plan: Qualy requires a version 2 qualifying measure");
    // An empty PresetOverrides is not the same as none: without overrides the plan check above
    // does not run, and the same practice type is built.
    EXPECT_EQ(refusal(std::nullopt, PracticeType::quali), "built");
}

TEST(StandardPreset, OverridesChangeStints) {
    const auto build = [](PresetOverrides overrides, Language language = Language::en) {
        auto plan = build_standard_preset(language, std::nullopt, std::nullopt, overrides);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a plan that was built. After a failure the empty plan is returned, and the
        // size assertions in the test then stop it.
        EXPECT_TRUE(plan) << format_programme_error(plan.error());
        return plan.value_or(programme_model::ProgramPlan{});
    };
    const auto last_only = build({{{1, false, std::nullopt}, {2, false, std::nullopt}}, programme_model::OnMiss::advance});
    ASSERT_EQ(last_only.stints.size(), 1U);
    // The overrides name stints by their preset number, but the remaining ones are numbered
    // afresh: the third stint becomes index 1 and "stint-1". Its item_id does not change, so that
    // is what still identifies the objective.
    EXPECT_EQ(last_only.stints[0].index, 1);
    EXPECT_EQ(last_only.stints[0].id, "stint-1");
    EXPECT_EQ(last_only.stints[0].primary.item_id, "standard-time-attack");
    EXPECT_EQ(last_only.on_miss, programme_model::OnMiss::advance);

    struct LabelCase {
        Json params;
        Language language;
        std::string label;
    };
    for (const auto& c : std::vector<LabelCase>{
             {Json{{"minLaps", 3}, {"consecutive", false}}, Language::en, "3 clean laps"},
             {Json{{"minLaps", 3}, {"consecutive", false}}, Language::es, "3 vueltas limpias"},
             {Json{{"minLaps", 1}, {"consecutive", true}}, Language::en, "1 clean lap in a row"},
             {Json{{"minLaps", 1}, {"consecutive", true}}, Language::es, "1 vuelta limpia seguida"},
             // The preset's own parameters keep the preset's label.
             {Json{{"minLaps", 5}, {"consecutive", true}}, Language::en, "5 clean laps in a row"},
         }) {
        // Only stint 1 is mentioned, and the plan still has three stints: one without an override
        // stays ticked with its own parameters.
        const auto plan = build({{{1, true, c.params}}, std::nullopt}, c.language);
        ASSERT_EQ(plan.stints.size(), 3U);
        EXPECT_EQ(plan.stints[0].label, c.label);
        EXPECT_EQ(plan.stints[0].primary.label, c.label);
        EXPECT_EQ(plan.stints[0].primary.item_id, "standard-clean-laps");
    }
}

TEST(StandardPreset, LabelsAndNumberTexts) {
    struct DecimalCase {
        double value;
        std::string en;
        std::string es;
    };
    for (const auto& c : std::vector<DecimalCase>{
             {0.3, "0.3", "0,3"}, {1.5, "1.5", "1,5"}, {2.0, "2", "2"}, {0.1234, "0.123", "0,123"}, {10.0, "10", "10"}}) {
        // At most three decimals are kept and trailing zeros go, so 0.1234 gives 0.123 and 2.0
        // gives 2. The 10.0 case guards the zero before the decimal point, which must stay.
        EXPECT_EQ(decimal_text(c.value, Language::en), c.en);
        EXPECT_EQ(decimal_text(c.value, Language::es), c.es);
    }
    // 92345 ms is one minute of 60000 ms plus 32345 ms, hence 1:32.345.
    EXPECT_EQ(lap_time_text(92345, Language::en), "1:32.345");
    EXPECT_EQ(lap_time_text(92345, Language::es), "1:32,345");
    // The time is rounded to whole milliseconds before it is split: 59999.6 becomes 60000 and
    // reads 1:00.000. Splitting first would give 0:60.000.
    EXPECT_EQ(lap_time_text(59999.6, Language::en), "1:00.000");
    // A negative time is shown as zero.
    EXPECT_EQ(lap_time_text(-5, Language::en), "0:00.000");

    struct LabelCase {
        programme_model::Measure measure;
        std::string en;
        std::string es;
    };
    using namespace programme_model;
    // Limits are given in milliseconds and shown in seconds, so 250 reads 0.25 s and 1500 reads
    // 1.5 s. A consistency measure without a limit drops that part of the label. IdealHalfway with
    // 100 is worded like BestLapV2, as going for the ideal itself rather than halfway to it.
    for (const auto& c : std::vector<LabelCase>{
             {ConsistencyV1{ConsistencyParams{.last_n = 5, .max_sigma_ms = 250.0}}, "Consistency: lap time spread \u2264 0.25 s",
              "Consistencia: dispersi\u00f3n \u2264 0,25 s"},
             {ConsistencyV1{ConsistencyParams{.last_n = 5}}, "Consistency: lap time spread", "Consistencia: dispersi\u00f3n"},
             {BestLapV1{IdealHalfway{100.0}, false}, "Fast lap: go for your ideal", "Vuelta r\u00e1pida: a por tu ideal"},
             {BestLapV1{PreviousBestMinus{1500.0}, false}, "Fast lap: beat your best by 1.5 s",
              "Vuelta r\u00e1pida: mejora tu mejor vuelta en 1,5 s"},
             {BestLapV1{AbsoluteLap{92345.0}, false}, "Fast lap: under 1:32.345", "Vuelta r\u00e1pida: por debajo de 1:32,345"},
             {BestLapV2{}, "Fast lap: go for your ideal", "Vuelta r\u00e1pida: a por tu ideal"},
             {QualifyingV2{QualifyingParams{.attempts = 3}}, "Qualifying: 3 flying attempts", "Qualy: 3 intentos lanzados"},
             {LapsV2{LapsParams{.min_laps = 2}}, "2 clean laps", "2 vueltas limpias"},
         }) {
        EXPECT_EQ(objective_label(c.measure, Language::en), c.en);
        EXPECT_EQ(objective_label(c.measure, Language::es), c.es);
    }
}

}  // namespace
}  // namespace zv::programmes
