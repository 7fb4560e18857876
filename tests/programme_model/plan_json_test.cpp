/*
 * Fixes the JSON text of practice types, measures, whole plans, warnings and derivation errors,
 * and checks that a written plan reads back equal. Writers are compared as text, so key order,
 * left-out keys and number format all count. The reading tests write sample_plan to JSON, change
 * one spot and expect either a plan or a message that begins with the path of the problem.
 */
#include "programme_model/plan.hpp"
#include "programme_model/plan_read.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::programme_model {
namespace {

// Labels are matched exactly, from fp1 to fp10 plus quali. Leading zeros, signs, spaces, capitals
// and numbers out of range all fail, so each type has a single spelling.
TEST(PracticeTypeText, ParsesOnlyTheLabels) {
    EXPECT_EQ(parse_practice_type("fp10"), PracticeType::fp10);
    EXPECT_EQ(practice_type_label(PracticeType::fp10), "fp10");
    EXPECT_EQ(parse_practice_type("fp1"), PracticeType::fp1);
    EXPECT_EQ(parse_practice_type("quali"), PracticeType::quali);
    EXPECT_EQ(practice_type_label(PracticeType::quali), "quali");
    for (const char* bad : {"fp11", "fp0", "fp01", "FP1", "fp 1", "fp+1", "fp", "fp100", "quali ", ""}) {
        EXPECT_FALSE(parse_practice_type(bad).has_value()) << bad;
    }
}

// Comparing text also pins the order of keys and the difference between 200 and 200.0.
std::string text(const Json& value) { return core::write_json(value); }

// The plan form of the version 1 measures has its own key order, with minLaps before consecutive.
// Version 2 measures have their params in alphabetical order and a "version" key after them.
TEST(MeasureJson, WritesEachFormInItsOrder) {
    EXPECT_EQ(text(measure_plan_json(LapsV1{{.min_laps = 5, .consecutive = true}})),
              R"({"kind":"laps","params":{"minLaps":5,"consecutive":true}})");
    // The same measure through the other writer: the content is equal, but the params come out
    // alphabetically.
    EXPECT_EQ(text(measure_to_value(LapsV1{{.min_laps = 5, .consecutive = true}})),
              R"({"kind":"laps","params":{"consecutive":true,"minLaps":5}})");
    // Without extraMs and with extraMs 0 alike.
    EXPECT_EQ(text(measure_plan_json(BestLapV1{.mode = AverageHalfway{0}})),
              R"({"kind":"bestLap","params":{"mode":"averageHalfway"}})");
    EXPECT_EQ(text(measure_plan_json(BestLapV1{.mode = AverageHalfway{200}, .any_conditions = true})),
              R"({"kind":"bestLap","params":{"mode":"averageHalfway","extraMs":200.0,"idealConditions":"any"}})");
    // any_conditions is set here too but not written, because idealConditions appears only with
    // the averageHalfway mode above.
    EXPECT_EQ(text(measure_plan_json(BestLapV1{.mode = PreviousBestMinus{100}, .any_conditions = true})),
              R"({"kind":"bestLap","params":{"mode":"previousBestMinus","marginMs":100.0}})");
    EXPECT_EQ(text(measure_plan_json(ConsistencyV1{{.last_n = 5, .max_sigma_pct = 0.3, .max_pace_delta_pct = 1.5}})),
              R"({"kind":"consistency","params":{"lastN":5,"maxSigmaPct":0.3,"maxPaceDeltaPct":1.5}})");
    // last_n is 9 but lastN is written as 5, and max_sigma_ms is left out. Neither field of this
    // version survives being written.
    EXPECT_EQ(text(measure_plan_json(ConsistencyV2{{.last_n = 9, .max_sigma_pct = 0.3, .max_sigma_ms = 80.0,
                                                    .max_pace_delta_pct = 1.5}})),
              R"({"kind":"consistency","params":{"lastN":5,"maxPaceDeltaPct":1.5,"maxSigmaPct":0.3},"version":2})");
    // The struct sets no mode, yet the text has the fixed mode idealHalfway.
    EXPECT_EQ(text(measure_plan_json(BestLapV2{.tolerance_ms = 250, .ideal_conditions = IdealConditions::any})),
              R"({"kind":"bestLap","params":{"idealConditions":"any","mode":"idealHalfway","toleranceMs":250.0},"version":2})");
    // With no conditions given, the default is written out as "similar".
    EXPECT_EQ(text(measure_plan_json(QualifyingV2{{.attempts = 3, .max_delta_pct = 0.5}})),
              R"({"kind":"qualifying","params":{"attempts":3,"idealConditions":"similar","maxDeltaPct":0.5},"version":2})");
}

// Mixes a version 2 primary with a version 1 condition, and a done note with one not done, so that
// one document covers both forms. onMiss is advance, so a later test can tell that a retry was
// really read from its input.
ProgramPlan sample_plan() {
    ProgramPlan plan{.origin = PreparationOrigin{"prep-1", "race-1", "phase-2", "2026-12-01T10:00:00+00:00"},
                     .title = "Friday practice",
                     .session_type = PracticeType::fp2,
                     .on_miss = OnMiss::advance};
    PlannedStint stint{.index = 1, .id = "stint-1", .label = "Five clean laps"};
    stint.primary = {"i1", "Five clean laps", LapsV2{{.min_laps = 5, .consecutive = true}}};
    stint.conditions.push_back({"i2", "Consistent", ConsistencyV1{{.last_n = 4, .max_sigma_ms = 300.0}}});
    stint.notes.push_back({"i3", "Check tyres", true});
    plan.stints.push_back(std::move(stint));
    plan.notes.push_back({"i4", "Fuel for 10 laps", false});
    return plan;
}

TEST(PlanJson, WritesTheDocumentAndReadsItBack) {
    const ProgramPlan plan = sample_plan();
    const Json written = program_plan_json(plan);
    // The note i4 is not done and has no "done" key. A reader must take the missing key as false,
    // or the comparison below would fail.
    EXPECT_EQ(text(written),
              R"({"origin":{"type":"preparation","preparationId":"prep-1","raceEventId":"race-1","phaseId":"phase-2","revision":"2026-12-01T10:00:00+00:00"},)"
              R"("title":"Friday practice","sessionType":"fp2","onMiss":"advance","stints":[{"index":1,"id":"stint-1","label":"Five clean laps",)"
              R"("primary":{"itemId":"i1","label":"Five clean laps","measure":{"kind":"laps","params":{"consecutive":true,"minLaps":5},"version":2}},)"
              R"("conditions":[{"itemId":"i2","label":"Consistent","measure":{"kind":"consistency","params":{"lastN":4,"maxSigmaMs":300.0}}}],)"
              R"("notes":[{"itemId":"i3","label":"Check tyres","done":true}]}],"notes":[{"itemId":"i4","label":"Fuel for 10 laps"}]})");
    // Goes through the text and a strict parse, so the plan is rebuilt from what a stored document
    // would hold.
    auto read = read_program_plan(core::parse_strict(text(written)).value());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, plan);

    ProgramPlan preset = plan;
    preset.origin = PresetOrigin{"standard"};
    EXPECT_EQ(text(plan_origin_json(preset.origin)), R"({"type":"preset","presetId":"standard"})");
    // The second kind of origin makes the same round trip, this time directly from the Json value.
    EXPECT_EQ(read_program_plan(program_plan_json(preset)).value(), preset);
    // An absent plan is written as a JSON null.
    EXPECT_EQ(text(optional_plan_json(std::nullopt)), "null");
}

// The document is written afresh before each change, so each error comes from that change alone.
TEST(PlanJson, ReadingNamesThePathOfTheFirstProblem) {
    Json bad = program_plan_json(sample_plan());
    // The path stops at the measure; which parameter is wrong is said in the message after it.
    bad["stints"][0]["conditions"][0]["measure"]["params"]["lastN"] = 40;
    EXPECT_EQ(read_program_plan(bad).error(), "stints[0].conditions[0].measure: lastN must be between 3 and 20");
    bad = program_plan_json(sample_plan());
    bad["onMiss"] = "again";
    EXPECT_EQ(read_program_plan(bad).error(), "onMiss: must be retry or advance");
    bad = program_plan_json(sample_plan());
    // A missing key gets the message for a wrong type, not one of its own.
    bad["origin"].erase("phaseId");
    EXPECT_EQ(read_program_plan(bad).error(), "origin.phaseId: must be a string");
}

// The choice may be a plain string or an object with that word as its single key and null as
// value. Other shapes give "must be a string", while a string with a wrong word gives "must be
// retry or advance". An origin refuses keys that belong to the other type.
TEST(PlanJson, OriginsTakeOnlyTheirKeysAndTheOnMissChoiceItsTwoForms) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::string> error;  // none: reads
    };
    const std::vector<Case> cases = {
        {"unit object", [](Json& j) { j["onMiss"] = Json::parse(R"({"retry":null})"); }, std::nullopt},
        {"second key", [](Json& j) { j["onMiss"] = Json::parse(R"({"retry":null,"advance":null})"); },
         "onMiss: must be a string"},
        {"object value", [](Json& j) { j["onMiss"] = Json::parse(R"({"retry":{}})"); }, "onMiss: must be a string"},
        {"capitals", [](Json& j) { j["onMiss"] = "Advance"; }, "onMiss: must be retry or advance"},
        {"number", [](Json& j) { j["onMiss"] = 1; }, "onMiss: must be a string"},
        {"preparation with presetId", [](Json& j) { j["origin"]["presetId"] = "standard"; },
         "origin: unknown field `presetId`, expected one of `type`, `preparationId`, `raceEventId`, `phaseId`, "
         "`revision`"},
        {"preset with phaseId",
         [](Json& j) { j["origin"] = Json::parse(R"({"type":"preset","presetId":"standard","phaseId":"p"})"); },
         "origin: unknown field `phaseId`, expected `type` or `presetId`"},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure in this pass of the loop, so the checks below need not
        // print it.
        SCOPED_TRACE(c.name);
        Json plan = program_plan_json(sample_plan());
        c.change(plan);
        auto read = read_program_plan(plan);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            // The sample plan says advance, so retry can only come from the changed key.
            EXPECT_EQ(read->on_miss, OnMiss::retry);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
        }
    }
}

TEST(PlanJson, WarningsAndDerivationErrors) {
    // Each type of warning writes its own keys: a rejected measure is named by item id, a dropped
    // item by its position.
    const std::vector<PlanWarning> warnings = {MeasureRejected{"i1", "bad"}, ItemDropped{3, "item must be an object"},
                                               StintDropped{7, "more than 6 stints"}, OnMissDefaulted{"3"}};
    EXPECT_EQ(text(plan_warnings_json(warnings)),
              R"([{"kind":"measureRejected","itemId":"i1","reason":"bad"},{"kind":"itemDropped","index":3,"reason":"item must be an object"},)"
              R"({"kind":"stintDropped","stint":7,"reason":"more than 6 stints"},{"kind":"onMissDefaulted","value":"3"}])");
    // The raw string needs the delimiter j because the text itself contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(text(plan_derivation_error_json({PlanDerivationKind::not_practice, "race"})),
              R"j({"kind":"notPractice","message":"not a practice phase (sessionType race)"})j");
    // Without a detail the message says "absent" instead of leaving the brackets empty.
    EXPECT_EQ(plan_derivation_message({PlanDerivationKind::not_practice, std::nullopt}),
              "not a practice phase (sessionType absent)");
    // This kind has no detail to add, so the message stands alone.
    EXPECT_EQ(plan_derivation_message({PlanDerivationKind::no_stints, std::nullopt}), "no stint can run");
    EXPECT_EQ(plan_derivation_message({PlanDerivationKind::invalid_stints, "stint 2 must have exactly one primary (has 0)"}),
              "invalid stints: stint 2 must have exactly one primary (has 0)");
    EXPECT_EQ(plan_derivation_message({PlanDerivationKind::malformed, "items must be an array"}),
              "malformed phase: items must be an array");
    // The detail already begins with a path and a colon, so the full message has two prefixes.
    EXPECT_EQ(plan_derivation_message({PlanDerivationKind::invalid, "title: blank or longer than 96 characters"}),
              "invalid plan: title: blank or longer than 96 characters");
}

}  // namespace
}  // namespace zv::programme_model
