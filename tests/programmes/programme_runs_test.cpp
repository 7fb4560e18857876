// Run numbering of a new activation and what earlier runs of the same
// programme carry into its engine.

#include "programmes/programme_runs.hpp"

#include "programmes/standard_preset.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zv::programmes {
namespace {

using core::Json;

// The tests below rely on this plan having three stints in a fixed order: standard-clean-laps,
// standard-consistency, standard-time-attack.
programme_model::ProgramPlan preset() {
    auto plan = build_standard_preset(Language::en, std::nullopt, live::SessionKindTag::practice, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return *plan;
}

// Builds a history row as if the given stint had been driven under the standard preset. The stint
// is written out from the plan's own object, so the row matches that plan until a test changes the
// stint's parameters.
storage::ProgramRunHistoryRow stored_row(const programme_model::PlannedStint& stint, std::int64_t attempt, std::int64_t run,
                                         std::string outcome) {
    const Json plan{{"origin", Json{{"kind", "preset"}, {"presetId", "standard-fp-v1"}}},
                    {"onMiss", "retry"},
                    {"stageId", stint.id},
                    {"stint", programme_model::planned_stint_json(stint)}};
    return {core::write_json(plan), attempt, run, std::move(outcome), "{}"};
}

TEST(ProgrammeRuns, NewRunHasAFreshVersionFourId) {
    const auto a = new_programme_run(preset());
    const auto b = new_programme_run(preset());
    // The third group must start with 4 and the fourth with 8, 9, a or b, the version and variant
    // marks of a random UUID.
    EXPECT_TRUE(std::regex_match(a.activation_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a.activation_id;
    EXPECT_NE(a.activation_id, b.activation_id);
    EXPECT_TRUE(a.laps.empty() && a.traces.empty() && a.stored.empty());
    EXPECT_TRUE(a.combo.is_null());
}

TEST(ProgrammeRuns, StoredRunsOfTheSameStintsSetTheNextAttempt) {
    const programme_model::ProgramPlan plan = preset();
    PriorRuns prior;
    // Attempts are held in eight bits, so 255 is the ceiling. The unreadable row carries attempt 9
    // and run 9 to show up in the totals if it were counted.
    const std::vector<storage::ProgramRunHistoryRow> rows{
        stored_row(plan.stints[0], 1, 3, "missed"),        // tried again at attempt 2
        stored_row(plan.stints[1], 4, 5, "interrupted"),   // tried again at the same attempt
        stored_row(plan.stints[2], 255, 2, "perfect"),     // stays at 255
        {"not json", 9, 9, "perfect", "{}"},              // matches nothing
    };
    add_stored_runs(prior, plan, rows, nullptr);
    // The highest run number among the matching rows, not their count: 3, 5 and 2 give 5.
    EXPECT_EQ(prior.runs_before, 5u);
    EXPECT_EQ(prior.next_attempt, (std::map<std::string, std::uint8_t>{
                                      {"standard-clean-laps", 2}, {"standard-consistency", 4},
                                      {"standard-time-attack", 255}}));
    EXPECT_EQ(prior.perfect_items, std::set<std::string>{"standard-time-attack"});

    // A stint with other parameters is another objective: its runs do not count.
    programme_model::ProgramPlan changed = plan;
    // The id stays the same and only the minimum falls from 5 laps to 3, so matching by id alone
    // would wrongly let the old row through.
    changed.stints[0].primary.measure = programme_model::LapsV1{{.min_laps = 3, .consecutive = true}};
    PriorRuns other;
    add_stored_runs(other, changed, std::vector{stored_row(plan.stints[0], 1, 3, "missed")}, nullptr);
    EXPECT_TRUE(other.next_attempt.empty());
    EXPECT_EQ(other.runs_before, 0u);
}

TEST(ProgrammeRuns, ClosedStintsOfTheReplacedProgramme) {
    const programme_model::ProgramPlan plan = preset();
    // The plan has three stints, so number 9 finds no match; its run number 8 is the higher one
    // and tells the two calls below apart.
    const std::vector<programme_model::ClosedStintRecord> closed{
        {.stint_number = 1, .attempt = 2, .run = 7, .rating = 2},
        {.stint_number = 9, .attempt = 1, .run = 8, .rating = 0},  // no such stint now
    };
    PriorRuns same;
    // With the last argument true, the unmatched record is passed over: run 7 counts, and attempt
    // 2 of stint 1 makes 3 the next.
    add_closed_stints(same, plan, plan, closed, true);
    EXPECT_EQ(same.runs_before, 7u);
    EXPECT_EQ(same.next_attempt, (std::map<std::string, std::uint8_t>{{"standard-clean-laps", 3}}));

    PriorRuns other;
    // With false, no attempt is carried, yet run numbers still count, including the unmatched
    // stint's 8, so new runs are numbered after them.
    add_closed_stints(other, plan, plan, closed, false);
    EXPECT_EQ(other.runs_before, 8u);
    EXPECT_TRUE(other.next_attempt.empty());
}

TEST(ProgrammeRuns, SeedingStartsTheEngineAfterEarlierRuns) {
    PriorRuns prior;
    // The arguments are stint id, attempt, run and rating, where 0 is perfect. The higher run, 6,
    // becomes the engine's counter, and attempt 2 with rating 1 leads to attempt 3.
    prior.add_attempt("standard-clean-laps", 1, 4, 0);
    prior.add_attempt("standard-consistency", 2, 6, 1);
    auto engine = programme_model::build_programme_engine(new_programme_run(preset()));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(seed_programme_engine(*engine, prior));
    EXPECT_EQ(engine->run_counter, 6u);
    // The perfect first stint is carried; the second starts at its third attempt.
    EXPECT_EQ(engine->stints[0].restored, programme_model::CarriedRating::perfect);
    EXPECT_EQ(engine->current_stint, 1);
    EXPECT_EQ(engine->current_attempt, 3);
    // No earlier run was added for the third stint, so it keeps its first attempt.
    EXPECT_EQ(engine->stints[2].attempt, 1);

    // Seeding is for an engine that has not run yet. With the counter at 1 the second call is
    // refused, so the caller must check the result.
    engine->run_counter = 1;
    EXPECT_FALSE(seed_programme_engine(*engine, prior));
}

TEST(ProgrammeRuns, SummaryAndCarriedOutcomes) {
    const programme_model::ProgramPlan plan = preset();
    EXPECT_EQ(stints_summary_text(plan.stints),
              R"(1:{"kind":"laps","params":{"minLaps":5,"consecutive":true}}; )"
              R"(2:{"kind":"consistency","params":{"lastN":5,"maxSigmaPct":0.3,"maxPaceDeltaPct":1.5}}; )"
              R"(3:{"kind":"bestLap","params":{"mode":"averageHalfway"}})");
    const std::vector<std::string> done{"a", "b", "c"};
    // A done item known as perfect gives 0, one known as not perfect gives 1, and one with no
    // entry, here c, gives 2. The results keep the order of the done list.
    const auto outcomes = done_item_outcomes(done, {{"a", true}, {"b", false}});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].outcome, 0);
    EXPECT_EQ(outcomes[1].outcome, 1);
    EXPECT_EQ(outcomes[2].outcome, 2);
}

}  // namespace
}  // namespace zv::programmes
