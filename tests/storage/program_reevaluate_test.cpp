// A stint stored with version-2 evidence counts as met when its stored result
// is judged again: the results writer and the re-evaluation agree on the form.

#include "programme_model/reevaluate.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_results.hpp"

#include "program_fixtures.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

// Six clean flying laps, 90.0-90.3 s, against a frozen best of 89.5 s.
ClosedProgramRun clean_run() {
    ClosedProgramRun run = testing::sample_closed_run();
    RunEvidence& e = *run.evidence;
    e.version = 2;
    e.frozen_best_ms = 89'500;
    e.ideal = EvidenceIdeal{89'000, {{0, "s-1", 2}}, 3, 89'500};
    e.laps.clear();
    for (std::int64_t n = 1; n <= 6; ++n) {
        e.laps.push_back({"lap-" + std::to_string(n), n, "c1", true, false, false, 90'000 + (n % 2) * 300, true, "clean",
                          0, "complete", std::nullopt});
    }
    return run;
}

// Five consecutive clean laps held to a 2 % spread within 5 % of the best:
// limits a plan accepts.
ProgramPlan plan() {
    ProgramPlan p = testing::sample_plan();
    p.stints.front().primary.measure = programme_model::LapsV2{{.min_laps = 5, .consecutive = true}};
    p.stints.front().conditions = {
        {"item-2", "Steady", programme_model::ConsistencyV2{{.last_n = 5, .max_sigma_pct = 2, .max_pace_delta_pct = 5}}}};
    return p;
}

TEST(ProgramReevaluation, AStoredMetStintIsMetAgain) {
    testing::SeededDatabase db;
    testing::preparation_activation_row(db, "live-1", "u1", {{"owner_environment", "production"}});
    const auto record = build_program_result_record(clean_run(), plan(), testing::sample_context("live-1"));
    ASSERT_TRUE(write_program_result(db.db(), record));
    const auto outcome = *db.db().query_value<std::string>("SELECT outcome_json FROM program_results WHERE id = ?1",
                                                           record.id);
    const auto plan_json = *db.db().query_value<std::string>("SELECT plan_json FROM program_results WHERE id = ?1",
                                                             record.id);

    auto stored = core::Json::parse(carry_v2_evidence(plan_json, outcome, "u1", "production"));
    stored["_v2Combo"] = stored["_v2Evidence"]["combo"];
    const ProgramPlan planned = plan();
    const auto& stint = planned.stints.front();
    EXPECT_TRUE(programme_model::is_met_run(stint, stored));

    auto other_owner = core::Json::parse(carry_v2_evidence(plan_json, outcome, "u2", "production"));
    other_owner["_v2Combo"] = stored["_v2Combo"];
    EXPECT_FALSE(programme_model::is_met_run(stint, other_owner));

    stored["_v2Evidence"]["laps"][2]["timeMs"] = 95'000;
    EXPECT_FALSE(programme_model::is_met_run(stint, stored)) << "an edited lap breaks the digest";
}

}  // namespace
}  // namespace zv::storage
