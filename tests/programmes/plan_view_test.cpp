/*
 * Tests the way a programme plan goes from JSON to the view shown before it is run.
 * read_plan_argument turns the JSON into a plan or an error text, and preview_programme_view turns
 * that plan and a list of done primary ids into stages, or into a derivation error. The two steps
 * refuse different things, so a plan that reads well can still be turned down by the preview. The
 * cases start from one valid plan and change single parts of it.
 */
#include "programmes/plan_view.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

using core::Json;

// A valid plan with two stints: the first has a laps primary and a note, the second a best-lap
// primary and a spread condition. Tests reach into it by position and by ids such as p-1, so
// reordering it changes what they check. Each call parses a new value, which a test may alter
// freely.
Json plan_object() {
    return Json::parse(R"({
      "origin": {"type": "preset", "presetId": "standard-fp-v1"},
      "title": "Preview", "sessionType": "fp2", "onMiss": "advance",
      "stints": [
        {"index": 1, "id": "stint-1", "label": "Laps", "notes": [{"itemId": "n-1", "label": "Tyres"}],
         "primary": {"itemId": "p-1", "label": "5 laps",
                     "measure": {"kind": "laps", "params": {"minLaps": 5, "consecutive": true}}},
         "conditions": []},
        {"index": 2, "id": "stint-2", "label": "Fast", "notes": [],
         "primary": {"itemId": "p-2", "label": "Fast lap",
                     "measure": {"kind": "bestLap", "params": {"mode": "absolute", "absoluteMs": 92345}}},
         "conditions": [{"itemId": "c-1", "label": "Spread",
                         "measure": {"kind": "consistency", "params": {"lastN": 5, "maxSigmaPct": 0.3}}}]}
      ],
      "notes": []
    })");
}

// Folds success into the word "read", so that a case can compare one string whether it expects a
// plan or an error.
std::string read_error(const Json& plan) {
    auto read = read_plan_argument(plan);
    return read ? std::string("read") : read.error();
}

// In the array form the position replaces the key. Both forms must give equal plans, so the array
// is built from the object's own values and not written out a second time.
TEST(PlanViewArgument, ObjectAndArrayFormsReadAlike) {
    const Json object = plan_object();
    const auto from_object = read_plan_argument(object);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->session_type, programme_model::PracticeType::fp2);
    EXPECT_EQ(from_object->on_miss, programme_model::OnMiss::advance);
    // The note in the fixture has no done key; it reads as not done.
    EXPECT_FALSE(from_object->stints[0].notes[0].done);

    Json stints = Json::array();
    for (const auto& stint : object["stints"]) {
        // Only the primary and the stint become arrays. The measure stays an object because an
        // array is refused there, and conditions and notes stay lists of objects, which shows that
        // the two forms can be mixed.
        Json primary = Json::array({stint["primary"]["itemId"], stint["primary"]["label"], stint["primary"]["measure"]});
        stints.push_back(Json::array({stint["index"], stint["id"], stint["label"], primary, stint["conditions"],
                                      stint["notes"]}));
    }
    // The order is origin, title, session type, miss rule, stints, notes. The origin is an array
    // too, with its type first and the preset id second.
    const Json array = Json::array({Json::array({"preset", "standard-fp-v1"}), "Preview", "fp2", "advance", stints,
                                    Json::array()});
    const auto from_array = read_plan_argument(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, *from_object);
}

// Each case makes one change to a fresh plan, so an error can only come from that change.
TEST(PlanViewArgument, StrictReadingRules) {
    struct Case {
        std::string what;
        Json plan;
        std::string error;  // a part of the message; empty: reads
    };
    const auto with = [](const std::function<void(Json&)>& change) {
        Json plan = plan_object();
        change(plan);
        return plan;
    };
    // For fp07 and fp11 the text looked for is fp10, which the input does not contain, so it has
    // to come from the message. The value fp10 itself reads, and so does quali, which the preview
    // refuses further down.
    const std::vector<Case> cases{
        {"seventh key", with([](Json& p) { p["extra"] = 1; }), "unknown field `extra`"},
        {"no notes", with([](Json& p) { p.erase("notes"); }), "missing field `notes`"},
        {"short array", Json::array({1, 2, 3, 4, 5}), "struct ProgramPlan with 6 elements"},
        {"long array", Json::array({1, 2, 3, 4, 5, 6, 7}), "struct ProgramPlan with 6 elements"},
        {"leading zero", with([](Json& p) { p["sessionType"] = "fp07"; }), "fp10"},
        {"above ten", with([](Json& p) { p["sessionType"] = "fp11"; }), "fp10"},
        {"fp10", with([](Json& p) { p["sessionType"] = "fp10"; }), ""},
        {"quali", with([](Json& p) { p["sessionType"] = "quali"; }), ""},
        {"origin without type", with([](Json& p) { p["origin"].erase("type"); }), "missing field `type`"},
        {"origin of another kind", with([](Json& p) { p["origin"]["type"] = "race"; }), "unknown variant `race`"},
        {"origin with extra key", with([](Json& p) { p["origin"]["raceEventId"] = "r"; }), "unknown field"},
        {"measure array", with([](Json& p) { p["stints"][0]["primary"]["measure"] = Json::array({1}); }),
         "measure must be an object"},
        {"role and stint ignored",
         with([](Json& p) {
             // Unlike an extra key on the plan or its origin, these two keys on a measure are
             // accepted. The stint number 3 does not even fit, as the condition sits in the second
             // stint.
             p["stints"][1]["conditions"][0]["measure"]["role"] = "condition";
             p["stints"][1]["conditions"][0]["measure"]["stint"] = 3;
         }),
         ""},
        {"onMiss as a single-key object", with([](Json& p) { p["onMiss"] = Json{{"retry", nullptr}}; }), ""},
        {"onMiss object with two keys", with([](Json& p) { p["onMiss"] = Json{{"retry", nullptr}, {"advance", nullptr}}; }),
         "OnMiss"},
        {"unknown measure kind", with([](Json& p) { p["stints"][0]["primary"]["measure"]["kind"] = "fuel"; }), "kind"},
    };
    for (const auto& c : cases) {
        const auto error = read_error(c.plan);
        if (c.error.empty()) {
            EXPECT_EQ(error, "read") << c.what;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        }
    }
}

// With no primary done, the first stage is active and the rest pending. stage_index counts from 0,
// whereas the plan's own stint index starts at 1.
TEST(PlanViewPreview, TheEnginesViewOfAFreshRun) {
    const auto plan = read_plan_argument(plan_object());
    ASSERT_TRUE(plan);
    const auto view = preview_programme_view(*plan, std::vector<std::string>{});
    ASSERT_TRUE(view);
    ASSERT_EQ(view->stages.size(), 2U);
    EXPECT_EQ(view->stage_index, 0);
    EXPECT_EQ(view->stages[0].state, programme_model::StageState::active);
    EXPECT_EQ(view->stages[1].state, programme_model::StageState::pending);
    EXPECT_FALSE(view->run);
    EXPECT_FALSE(view->verdict);
    const Json written = programme_model::programme_view_json(*view);
    const Json& first = written["stages"][0]["objectives"];
    ASSERT_EQ(first.size(), 2U);  // the primary and the note
    // Compared as written text, so key order and number form are checked too: the target 5 appears
    // as 5.0, while the count keeps whole numbers.
    EXPECT_EQ(core::write_json(first[0]["measure"]),
              R"({"unit":"laps","comparator":"atLeast","target":5.0,"targetHigh":null,"value":null,)"
              R"("count":{"done":0,"required":5}})");
    EXPECT_EQ(first[1]["role"], "note");
    // Nothing has been driven: a lap time of its own waits with its target; a
    // spread in percent of a lap the plan view has no lap for cannot be measured.
    const Json& second = written["stages"][1]["objectives"];
    ASSERT_EQ(second.size(), 2U);
    // Lap times are milliseconds in the plan and seconds in the view: 92345 becomes 92.345.
    EXPECT_EQ(core::write_json(second[0]["measure"]),
              R"({"unit":"lapTime","comparator":"atMost","target":92.345,"targetHigh":null,"value":null,"count":null})");
    EXPECT_EQ(second[0]["state"], "pending");
    EXPECT_EQ(second[1]["state"], "unmeasurable");
    EXPECT_TRUE(second[1]["measure"].is_null());
    EXPECT_EQ(second[1]["role"], "condition");
    // The run drawn for the preview leaves no trace in it.
    EXPECT_EQ(*preview_programme_view(*plan, std::vector<std::string>{}), *view);
}

// The list of done ids acts as a set: repeats and order make no difference, and unknown ids are
// ignored.
TEST(PlanViewPreview, DonePrimariesAreCarriedUntilEveryOneIsDone) {
    const auto plan = read_plan_argument(plan_object());
    ASSERT_TRUE(plan);
    // Listed twice: one done stage, and the next stage is current.
    const auto done = preview_programme_view(*plan, std::vector<std::string>{"p-1", "p-1"});
    const auto once = preview_programme_view(*plan, std::vector<std::string>{"p-1"});
    ASSERT_TRUE(done && once);
    EXPECT_EQ(*done, *once);
    EXPECT_EQ(done->stages[0].state, programme_model::StageState::done);
    // The list says that a primary is done but not how well, so the carried stage stays unrated.
    EXPECT_EQ(done->stages[0].carried, programme_model::CarriedRating::unrated);
    // A carried stage has no run of its own to show: its objectives keep their pending form.
    EXPECT_EQ(done->stages[0].objectives, once->stages[0].objectives);
    EXPECT_EQ(done->stages[0].objectives[0].state, programme_model::ObjectiveState::pending);
    ASSERT_TRUE(done->stages[0].objectives[0].measure);
    EXPECT_EQ(done->stages[0].objectives[0].measure->target, 5.0);
    EXPECT_EQ(done->stages[1].state, programme_model::StageState::active);
    EXPECT_EQ(done->stage_index, 1);
    // An id no stint has changes nothing.
    EXPECT_EQ(*preview_programme_view(*plan, std::vector<std::string>{"elsewhere"}),
              *preview_programme_view(*plan, std::vector<std::string>{}));
    // With every primary done the programme starts over from its first stint.
    const auto all = preview_programme_view(*plan, std::vector<std::string>{"p-2", "p-1"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->stage_index, 0);
    EXPECT_EQ(all->stages[0].state, programme_model::StageState::active);
    EXPECT_EQ(all->stages[1].state, programme_model::StageState::pending);
    // Starting over also clears the carried marks; otherwise the first stage would be active and
    // carried at once.
    EXPECT_FALSE(all->stages[0].carried);
    EXPECT_FALSE(all->stages[1].carried);
}

// One measure with both a spread and a pace limit is split into two objectives. The added one
// stands right after its primary and before the note, so positions after it move by one.
TEST(PlanViewPreview, AVersionOneSpreadWithAPaceLimitGainsItsPaceCondition) {
    Json object = plan_object();
    object["stints"][0]["primary"]["measure"] =
        Json{{"kind", "consistency"}, {"params", {{"lastN", 5}, {"maxSigmaMs", 400}, {"maxPaceDeltaPct", 1.5}}}};
    const auto plan = read_plan_argument(object);
    ASSERT_TRUE(plan) << plan.error();
    const auto view = preview_programme_view(*plan, std::vector<std::string>{});
    ASSERT_TRUE(view);
    const auto& objectives = view->stages[0].objectives;
    ASSERT_EQ(objectives.size(), 3U);  // the spread, its pace limit and the note
    EXPECT_EQ(objectives[0].kind, programme_model::ObjectiveKind::consistency);
    // The added objective takes its id from the primary, p-1 plus ":pace", and shares the
    // primary's label.
    EXPECT_EQ(objectives[1].id, "p-1:pace");
    EXPECT_EQ(objectives[1].role, programme_model::StatusRole::condition);
    EXPECT_EQ(objectives[1].kind, programme_model::ObjectiveKind::pace_window);
    EXPECT_EQ(objectives[1].label, objectives[0].label);
    EXPECT_EQ(objectives[2].role, programme_model::StatusRole::note);
    // The spread in milliseconds needs no lap; the pace limit is a lap time off a lap the plan view lacks.
    ASSERT_TRUE(objectives[0].measure);
    // 400 ms is shown as 0.4 s, and lastN 5 becomes the number of laps required.
    EXPECT_EQ(objectives[0].measure->target, 0.4);
    EXPECT_EQ(objectives[0].measure->count, (programme_model::ProgressCount{.done = 0, .required = 5}));
    EXPECT_EQ(objectives[1].state, programme_model::ObjectiveState::unmeasurable);
    EXPECT_FALSE(objectives[1].measure);
}

TEST(PlanViewPreview, RefusedPlanGivesOnlyItsText) {
    Json plan = plan_object();
    // Reading accepts quali, but the plan's measures are not the qualifying kind it needs, so the
    // refusal comes only from the preview.
    plan["sessionType"] = "quali";
    const auto read = read_plan_argument(plan);
    ASSERT_TRUE(read);
    const auto view = preview_programme_view(*read, std::vector<std::string>{});
    ASSERT_FALSE(view);
    EXPECT_EQ(programme_model::plan_derivation_message(view.error()),
              "invalid plan: Qualy requires a version 2 qualifying measure");
    plan = plan_object();
    // The indexes now run 1, 3. The message names the stint by its place in the array, counted
    // from 0, so the second stint is stints[1].
    plan["stints"][1]["index"] = 3;
    const auto gap = preview_programme_view(*read_plan_argument(plan), std::vector<std::string>{});
    ASSERT_FALSE(gap);
    EXPECT_TRUE(programme_model::plan_derivation_message(gap.error()).starts_with("invalid plan: stints[1].index")) ;
}

}  // namespace
}  // namespace zv::programmes
