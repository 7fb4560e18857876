// The race programme view: one plan per practice phase (or why there is
// none), the stints and progress of every phase, the checklist of the other
// phases, and its JSON form.

#include "sync/races/programme_view.hpp"

#include "core/json.hpp"
#include "support/programme_evidence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zv::sync::programme_view_testing {
namespace {

// One checklist item measured by three consecutive laps in the given stint. The role matters to
// the progress counts further down: there a stint is done once its "primary" item is completed,
// even while a "condition" item of the same stint is open.
core::Json view_laps_item(const std::string& id, int stint, const char* role, bool completed,
                          std::optional<double> completed_at = {}) {
    core::Json item{{"id", id},
                    {"label", "Label " + id},
                    {"completed", completed},
                    {"measure", core::Json{{"stint", stint},
                                           {"role", role},
                                           {"kind", "laps"},
                                           {"params", core::Json{{"minLaps", 3}, {"consecutive", true}}}}}};
    // The key is left out rather than written as null when no time is given, so an item can be
    // completed and still have no time.
    if (completed_at) item["completedAt"] = *completed_at;
    return item;
}

// Wraps the given phases in a cached preparation. With the defaults its identity is settled; a
// test passes another state, or no combo, to take that away.
CachedRaceProgramme view_programme(std::vector<core::Json> phases, std::string context_state = "confirmed",
                                   bool combo = true) {
    CachedRaceProgramme programme;
    programme.preparation.id = "prep-1";
    programme.preparation.race_id = "race-1";
    programme.preparation.updated_at = "rev-3";
    programme.preparation.phases = std::move(phases);
    programme.preparation.context_state = std::move(context_state);
    if (combo) programme.preparation.combo = core::Json{{"sim", "iracing"}};
    // The parse result is dereferenced directly, so this text must stay a valid RFC 3339 time.
    programme.fetched_at = *core::parse_rfc3339("2025-01-01T10:00:00Z");
    return programme;
}

// The first phase has neither a purpose nor a v2 item and gets its plan in every state. The other
// two have one of these each and get a plan only while the state is confirmed and a combo is
// present.
TEST(RaceProgrammeView, PracticePhasesGetTheirPlansUnlessTheirIdentityWaitsForConfirmation) {
    const core::Json older{{"id", "old"},
                           {"name", "  "},
                           {"sessionType", "fp1"},
                           {"items", core::Json::array({view_laps_item("p1", 1, "primary", false)})}};
    core::Json newer = older;
    newer["id"] = "new";
    // Apart from the id this is the one difference from the older phase, so the purpose is what
    // makes this phase wait.
    newer["purpose"] = "Learn the track";
    core::Json v2 = older;
    v2["id"] = "v2";
    v2["sessionType"] = "fp2";
    // This phase has no purpose, so its v2 item alone ties it to the confirmed identity.
    v2["items"] = core::Json::array({test::v2_laps_item("v2-run", 1, "primary", 5)});

    const struct {
        const char* name;
        CachedRaceProgramme programme;
        std::vector<const char*> errors;  // per phase in view order: "" for a plan
    } cases[] = {
        {"confirmed", view_programme({older, newer, v2}), {"", "", ""}},
        {"needs confirmation", view_programme({older, newer, v2}, "needs_confirmation"),
         {"", "contextUnconfirmed", "contextUnconfirmed"}},
        {"confirmed without a combo", view_programme({older, newer, v2}, "confirmed", false),
         {"", "identityUnavailable", "identityUnavailable"}},
    };
    for (const auto& c : cases) {
        const auto view = race_programme_view_json(build_race_programme_view(c.programme));
        // Stops the test on a wrong count, because the loop below indexes the phases by the length
        // of the expected list and would run past a shorter array.
        ASSERT_EQ(view["phases"].size(), c.errors.size()) << c.name;
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            const auto& phase = view["phases"][i];
            // Goes through std::string to compare the text; comparing the bare pointer with ""
            // would compare addresses.
            if (std::string(c.errors[i]).empty()) {
                EXPECT_TRUE(phase["plan"].is_object()) << c.name << " " << phase["id"];
                EXPECT_TRUE(phase["error"].is_null()) << c.name << " " << phase["id"];
            } else {
                EXPECT_TRUE(phase["plan"].is_null()) << c.name << " " << phase["id"];
                EXPECT_EQ(phase["error"]["kind"], c.errors[i]) << c.name << " " << phase["id"];
            }
        }
    }
    const auto waiting = race_programme_view_json(
        build_race_programme_view(view_programme({newer}, "needs_confirmation")));
    EXPECT_EQ(waiting["phases"][0]["error"]["message"], "Confirm the updated preparation in Zarnel before activating it.");
    // "draft" is neither confirmed nor waiting for confirmation. It gets the identity message even
    // though the combo is there.
    const auto unverified = race_programme_view_json(build_race_programme_view(view_programme({newer}, "draft")));
    EXPECT_EQ(unverified["phases"][0]["error"]["message"],
              "The preparation needs a verified simulator car and circuit identity.");
    // A blank name gives the session type as the plan's title.
    const auto titled = race_programme_view_json(build_race_programme_view(view_programme({older})));
    EXPECT_EQ(titled["phases"][0]["plan"]["title"], "fp1");
}

TEST(RaceProgrammeView, StintsProgressAndTheOtherPhasesChecklist) {
    const core::Json practice{
        {"id", "fp"},
        {"name", "Friday"},
        {"sessionType", "fp1"},
        {"status", "completed"},
        {"completedAt", 1700.4},
        {"description", "desc"},
        {"items", core::Json::array({view_laps_item("s1", 1, "primary", true, 1000),
                                     view_laps_item("s1c", 1, "condition", false),
                                     view_laps_item("s2", 2, "primary", false)})}};
    // Completes s2 and leaves s1c open, so the phase must come out as done with one item still
    // unticked.
    core::Json all_done = practice;
    all_done["id"] = "fp-done";
    all_done["sessionType"] = "fp2";
    all_done["items"][2]["completed"] = true;
    all_done["items"][2]["completedAt"] = 2000.0;
    // Items out of shape still count towards the total, but only a boolean true counts as done.
    // The numeric id with "yes", the bare text and item c therefore give 1 done of 3.
    const core::Json other{{"id", "race"},
                           {"name", "Race"},
                           {"sessionType", "race"},
                           {"isOptional", true},
                           {"items", core::Json::array({core::Json{{"id", 5}, {"label", "Tyres"}, {"completed", "yes"}},
                                                        "text", core::Json{{"id", "c"}, {"completed", true}}})}};
    // The race phase goes in first but leaves the practice list, so phases[0] is the Friday phase
    // and phases[1] the finished copy.
    const auto view = build_race_programme_view(view_programme({other, practice, all_done}));
    ASSERT_EQ(view.phases.size(), 2U);
    EXPECT_EQ(view.phases[0].stints, 2U);
    // s1 finishes stint 1 despite its open condition; s2 keeps stint 2 open.
    EXPECT_EQ(view.phases[0].stints_done, 1U);
    // Stays empty until all stints are done, so the 1000 of stint 1 does not show up yet.
    EXPECT_FALSE(view.phases[0].stints_done_at);
    // The phase's own status says "completed", yet done follows the stints.
    EXPECT_FALSE(view.phases[0].done);
    // The time 1700.4 loses its fraction.
    EXPECT_EQ(view.phases[0].completed_at, 1700);
    // Stint 1 ended at 1000 and stint 2 at 2000; the later time is when the phase's stints were
    // done.
    EXPECT_EQ(view.phases[1].stints_done_at, 2000);
    EXPECT_TRUE(view.phases[1].done);
    // Every item of every phase counts: 3 + 3 + 3 of which 1 + 2 + 1 are done.
    EXPECT_EQ(view.items_total, 9U);
    EXPECT_EQ(view.items_done, 4U);

    const auto json = race_programme_view_json(view);
    // Compared as text, so key order and explicit nulls count too. An id that is no text and a
    // missing label become empty texts, and the bare "text" item keeps a blank entry, so the list
    // stays as long as itemsTotal.
    EXPECT_EQ(core::write_json(json["otherPhases"]),
              R"([{"id":"race","name":"Race","sessionType":"race","status":null,"completedAt":null,"itemsTotal":3,)"
              R"("itemsDone":1,"description":null,"purpose":null,"notes":null,"isOptional":true,"items":[)"
              R"({"id":"","label":"Tyres","completed":false},{"id":"","label":"","completed":false},)"
              R"({"id":"c","label":"","completed":true}]}])");
    // Collects the keys in their stored order, so moving a member fails the test just as adding or
    // dropping one does.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"preparationId", "raceEventId", "updatedAt", "fetchedAt", "stale",
                                              "phases", "otherPhases", "itemsTotal", "itemsDone"}));
    EXPECT_EQ(json["fetchedAt"], "2025-01-01T10:00:00+00:00");
    // The vector is used again; without this the top-level keys would stand before those of the
    // phase.
    keys.clear();
    for (const auto& [key, value] : json["phases"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sessionType", "onMiss", "done", "status", "completedAt",
                                              "stints", "stintsDone", "stintsDoneAt", "plan", "error", "warnings",
                                              "description", "purpose", "notes", "isOptional"}));
}

}  // namespace
}  // namespace zv::sync::programme_view_testing
