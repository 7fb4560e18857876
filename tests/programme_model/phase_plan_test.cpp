/*
 * Checks how plan_from_phase turns the JSON of one phase into a plan with a list of warnings, or
 * into a single error with a kind and an optional detail. Small builders assemble the input, and a
 * test then overwrites or erases keys to spoil it. Each phase goes through derive, which fixes the
 * other arguments, except for one call that needs a blank title. Warnings and notes are mostly
 * compared as whole vectors, so their order and number are part of what is expected.
 */
#include "programme_model/phase_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::programme_model {
namespace {

// Writes no "version" key, and the first test gets such a measure back as LapsV1. The default of 3
// laps is accepted, so a test that wants a rejection passes a count such as 90.
Json laps_measure(int stint, const char* role, int min_laps = 3) {
    return Json{{"stint", stint}, {"role", role}, {"kind", "laps"},
                {"params", Json{{"minLaps", min_laps}, {"consecutive", true}}}};
}

// A null measure or order leaves its key out instead of writing a null. The order is a Json value
// so that a test can pass 1.0 as well as 1.
Json item(const std::string& id, Json measure = nullptr, Json order = nullptr) {
    Json out{{"id", id}, {"label", "Label " + id}, {"completed", false}};
    if (!measure.is_null()) out["measure"] = std::move(measure);
    if (!order.is_null()) out["order"] = std::move(order);
    return out;
}

// Both parameters are Json so that wrong types fit too: an object in place of the item list, or
// the number 3 as session type.
Json phase(Json items, Json session_type = "fp2") {
    return Json{{"id", "phase-1"}, {"sessionType", std::move(session_type)}, {"items", std::move(items)}};
}

// The first, second and fourth strings come back in the plan's origin, around the id read from the
// phase itself; "Friday" becomes the title.
auto derive(const Json& p) { return plan_from_phase(p, "prep", "race", "rev-7", "Friday"); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. If a plan comes back
// after all, a default error is returned, so error() is never called on a result that holds a
// value.
PlanDerivationError error_of(const Json& p) {
    auto result = derive(p);
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? PlanDerivationError{} : result.error();
}

// The items stand in the array out of order and are sorted by "order": s1-primary, s1-cond,
// s2-primary, s1-bad-cond, note-b. Each goes to the stint its measure names, and the stint takes
// its label from its primary.
TEST(PhasePlan, BuildsStintsConditionsAndNotesWithTheirOrigin) {
    Json p = phase(Json::array({
        item("note-b", nullptr, 5),
        item("s2-primary", laps_measure(2, "primary", 4), 3),
        item("s1-cond", laps_measure(1, "condition", 2), 2),
        item("s1-primary", laps_measure(1, "primary"), 1),
        item("s1-bad-cond",
             Json{{"stint", 1}, {"role", "condition"}, {"kind", "consistency"}, {"params", Json{{"lastN", 40}, {"maxSigmaPct", 1}}}},
             4),
    }));
    p["onMiss"] = "advance";
    // Index 0 is the array position, so this marks note-b, although its order of 5 puts it last.
    // The flag returns as the true in the expected plan note.
    p["items"][0]["completed"] = true;
    auto result = derive(p);
    ASSERT_TRUE(result.has_value()) << plan_derivation_message(result.error());
    const ProgramPlan& plan = result->plan;
    EXPECT_EQ(plan.origin, PlanOrigin(PreparationOrigin{"prep", "race", "phase-1", "rev-7"}));
    EXPECT_EQ(plan.title, "Friday");
    EXPECT_EQ(plan.session_type, PracticeType::fp2);
    EXPECT_EQ(plan.on_miss, OnMiss::advance);
    // Must be an ASSERT, since the lines below index into both stints.
    ASSERT_EQ(plan.stints.size(), 2u);
    EXPECT_EQ(plan.stints[0].id, "stint-1");
    EXPECT_EQ(plan.stints[0].label, "Label s1-primary");
    EXPECT_EQ(plan.stints[0].primary.item_id, "s1-primary");
    ASSERT_EQ(plan.stints[0].conditions.size(), 1u);
    EXPECT_EQ(plan.stints[0].conditions[0].measure, Measure(LapsV1{{.min_laps = 2, .consecutive = true}}));
    // A condition whose measure was rejected stays in its stint as a note.
    ASSERT_EQ(plan.stints[0].notes.size(), 1u);
    EXPECT_EQ(plan.stints[0].notes[0].item_id, "s1-bad-cond");
    // Stint numbers start at 1 while vector positions start at 0.
    EXPECT_EQ(plan.stints[1].index, 2);
    EXPECT_EQ(plan.notes, (std::vector<PlannedNote>{{"note-b", "Label note-b", true}}));
    EXPECT_EQ(result->warnings,
              (std::vector<PlanWarning>{MeasureRejected{"s1-bad-cond", "lastN must be between 3 and 20"}}));
}

TEST(PhasePlan, RefusesWhatCannotBecomeAPlan) {
    // The detail is optional because some kinds carry none: an absent session type gives no
    // detail, while the number 3 gives "3".
    struct Case {
        const char* name;
        Json phase;
        PlanDerivationKind kind;
        std::optional<std::string> detail;
    };
    // The item list is empty as well, yet the expected error is about the id.
    Json no_id = phase(Json::array());
    no_id["id"] = "  ";
    Json no_type = phase(Json::array({item("a", laps_measure(1, "primary"))}));
    no_type.erase("sessionType");
    Json two_primaries = phase(Json::array({item("a", laps_measure(1, "primary")), item("b", laps_measure(2, "primary")),
                                            item("c", laps_measure(2, "primary"))}));
    // Stint 2 exists through its condition alone, so its count of primaries is 0.
    Json only_conditions = phase(Json::array({item("a", laps_measure(1, "primary")), item("b", laps_measure(2, "condition"))}));
    // One condition over the limit of 2 refuses the whole phase; the third is not just dropped
    // with a warning.
    Json three_conditions = phase(Json::array({item("a", laps_measure(1, "primary")), item("b", laps_measure(1, "condition")),
                                               item("c", laps_measure(1, "condition")), item("d", laps_measure(1, "condition"))}));
    Json v1_quali = phase(Json::array({item("a", laps_measure(1, "primary"))}), "quali");
    // 90 laps is out of range, so stint 1 loses its primary. Stint 2 is sound but cannot stand
    // without stint 1, which leaves nothing to run.
    Json primary_rejected = phase(Json::array({item("a", laps_measure(1, "primary", 90)), item("b", laps_measure(2, "primary"))}));
    // Not part of the table: it is used after the loop with a title of one space, so that the
    // title is what gets refused.
    Json long_title_item = phase(Json::array({item("a", laps_measure(1, "primary"))}));
    const Case cases[] = {
        {"not an object", Json::array(), PlanDerivationKind::malformed, "phase must be an object"},
        {"blank id", no_id, PlanDerivationKind::malformed, "phase id must be a string"},
        {"no session type", no_type, PlanDerivationKind::not_practice, std::nullopt},
        {"session type a number", phase(Json::array(), 3), PlanDerivationKind::not_practice, "3"},
        {"race session", phase(Json::array(), "race"), PlanDerivationKind::not_practice, "race"},
        {"quali without a v2 qualifying measure", v1_quali, PlanDerivationKind::not_practice, "quali"},
        {"items not a list", phase(Json::object()), PlanDerivationKind::malformed, "items must be an array"},
        {"stints 1 and 3",
         phase(Json::array({item("a", laps_measure(1, "primary")), item("b", laps_measure(3, "primary"))})),
         PlanDerivationKind::invalid_stints, "stints must be contiguous from 1 (missing stint 2)"},
        {"two primaries", two_primaries, PlanDerivationKind::invalid_stints,
         "stint 2 must have exactly one primary (has 2)"},
        {"only conditions", only_conditions, PlanDerivationKind::invalid_stints,
         "stint 2 must have exactly one primary (has 0)"},
        {"three conditions", three_conditions, PlanDerivationKind::invalid_stints, "stint 1 has 3 conditions (max 2)"},
        {"first primary rejected", primary_rejected, PlanDerivationKind::no_stints, std::nullopt},
        {"no measured items", phase(Json::array({item("a")})), PlanDerivationKind::no_stints, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto error = error_of(c.phase);
        EXPECT_EQ(error.kind, c.kind) << c.name;
        EXPECT_EQ(error.detail, c.detail) << c.name;
    }
    // The assembled plan fails the plan check.
    auto blank_title = plan_from_phase(long_title_item, "prep", "race", "rev", " ");
    ASSERT_FALSE(blank_title.has_value());
    // The plan check's own message, path included, is passed on as the detail.
    EXPECT_EQ(blank_title.error(),
              (PlanDerivationError{PlanDerivationKind::invalid, "title: blank or longer than 96 characters"}));
}

// Stints must be contiguous from 1, so losing one also loses those after it. The three parts reach
// this through the limit of 6 stints, a rejected measure and a dropped item. Items of a lost stint
// become plan notes if they have a usable id.
TEST(PhasePlan, DropsStintsFromTheFirstThatCannotRun) {
    Json seven = Json::array();
    for (int n = 1; n <= 7; ++n) seven.push_back(item("p" + std::to_string(n), laps_measure(n, "primary")));
    // Stint 7 now has two items. Both turn into notes, but the stint gives just one warning.
    seven.push_back(item("c7", laps_measure(7, "condition")));
    auto result = derive(phase(seven));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->plan.stints.size(), 6u);
    EXPECT_EQ(result->warnings, (std::vector<PlanWarning>{StintDropped{7, "more than 6 stints"}}));
    EXPECT_EQ(result->plan.notes,
              (std::vector<PlannedNote>{{"p7", "Label p7", false}, {"c7", "Label c7", false}}));

    // The unknown kind costs p2 its measure and so stops stint 2. Stint 3 is dropped with it, and
    // its warning names stint 2 as the cause.
    Json unknown_kind = laps_measure(2, "primary");
    unknown_kind["kind"] = "sprint";
    auto second = derive(phase(Json::array({item("p1", laps_measure(1, "primary")), item("p2", unknown_kind),
                                            item("p3", laps_measure(3, "primary"))})));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->plan.stints.size(), 1u);
    EXPECT_EQ(second->warnings, (std::vector<PlanWarning>{
                                    MeasureRejected{"p2", "kind must be laps, consistency or bestLap"},
                                    StintDropped{2, "the primary of stint 2 cannot run"},
                                    StintDropped{3, "the primary of stint 2 cannot run"},
                                }));
    EXPECT_EQ(second->plan.notes.size(), 2u);

    // A primary item with a bad id also stops its stint, and is left out of the notes.
    Json bad_id = item("p2", laps_measure(2, "primary"));
    // One character over the limit of 64. With no usable id, the warning names the item by its
    // zero-based array position, 1.
    bad_id["id"] = std::string(65, 'x');
    auto third = derive(phase(Json::array({item("p1", laps_measure(1, "primary")), bad_id})));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->warnings, (std::vector<PlanWarning>{ItemDropped{1, "id is blank or longer than 64 characters"},
                                                         StintDropped{2, "the primary of stint 2 cannot run"}}));
    EXPECT_TRUE(third->plan.notes.empty());
}

// The onMiss warning comes first, then items dropped while reading, then rejected measures. That
// is why position 3 is reported before plain-measure, which stands at position 2.
TEST(PhasePlan, WarningsInTheOrderTheyArise) {
    Json outright = item("plain-measure", Json{{"kind", "laps"}});  // no stint: rejected outright, a plain item
    // Order 0 would sort this item first if it were kept.
    Json no_label = item("x", laps_measure(1, "condition"), 0);
    no_label.erase("label");
    Json p = phase(Json::array({item("p1", laps_measure(1, "primary"), 2), 5, outright, no_label}));
    p["onMiss"] = 3;
    auto result = derive(p);
    ASSERT_TRUE(result.has_value()) << plan_derivation_message(result.error());
    // An unusable onMiss does not fail the phase: the plan falls back to retry and the warning
    // holds the value as text.
    EXPECT_EQ(result->plan.on_miss, OnMiss::retry);
    EXPECT_EQ(result->warnings,
              (std::vector<PlanWarning>{OnMissDefaulted{"3"}, ItemDropped{1, "item must be an object"},
                                        ItemDropped{3, "label must be a string"},
                                        MeasureRejected{"plain-measure", R"(measure: missing key "stint")"}}));
    EXPECT_EQ(result->plan.notes, (std::vector<PlannedNote>{{"plain-measure", "Label plain-measure", false}}));
    // The item without a label had the condition role for stint 1, but was dropped before it could
    // be placed there.
    EXPECT_TRUE(result->plan.stints[0].conditions.empty());

    // The match is case-sensitive: "advance" is accepted in the first test, the capitalised form
    // is not.
    p["onMiss"] = "Advance";
    EXPECT_EQ(std::get<OnMissDefaulted>(derive(p)->warnings.front()).value, "Advance");
}

// Order 1.0 counts as a number like 2 and comes before it; "none" has no order and follows. The
// item "p" goes into stint 1, so it is missing from the notes.
TEST(PhasePlan, ItemsAreTakenByOrderWithTheUnorderedLast) {
    Json p = phase(Json::array({item("two", nullptr, 2), item("none"), item("one", nullptr, 1.0),
                                item("p", laps_measure(1, "primary"))}));
    auto result = derive(p);
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> ids;
    for (const auto& note : result->plan.notes) ids.push_back(note.item_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"one", "two", "none"}));
}

// Counterpart of the refused quali case above: the same session type passes once the primary is a
// version 2 qualifying measure.
TEST(PhasePlan, QualiPhaseWithAQualifyingMeasure) {
    Json measure{{"stint", 1}, {"role", "primary"}, {"version", 2}, {"kind", "qualifying"},
                 {"params", Json{{"attempts", 3}, {"maxDeltaPct", 0.5}, {"idealConditions", "similar"}}}};
    auto result = derive(phase(Json::array({item("q", measure)}), "quali"));
    ASSERT_TRUE(result.has_value()) << plan_derivation_message(result.error());
    EXPECT_EQ(result->plan.session_type, PracticeType::quali);
    EXPECT_TRUE(is_v2_qualifying(result->plan.stints[0].primary.measure));
}

}  // namespace
}  // namespace zv::programme_model
