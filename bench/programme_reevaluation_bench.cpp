// A season of stored programme evidence judged again: 1,000 runs of one
// race preparation, each with sealed version-2 evidence of six laps.
// - judge_season: which planned stint each run fulfils (digest, owner,
//   environment and combo checks, then the rules), from the plans in memory;
// - mark_season: the completion marks of the account's runs not yet uploaded,
//   read from the database and judged, as the race list does for a race.
// Building the runs and the database is not timed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "programme_model/stint_objectives.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "support/programme_evidence.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/programme_marks.hpp"

namespace {

using zv::core::Json;

// Both benchmarks use this as their data size and as their item count per iteration, so their
// items per second are runs per second and can be compared.
constexpr int kSeasonRuns = 1'000;
const char* const kOwner = "alice";
const char* const kEnvironment = "production";

// The same combo is sealed into the evidence and set on the plans and on the programme, so a
// change made here reaches all of them together.
Json season_combo() { return Json{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"}, {"trackId", "341"}}; }

// The ids here are repeated as plain text elsewhere: "phase-1" in the inserted rows, "long-run" in
// the plan and in the stored objectives. Change them together, or the runs no longer refer to this
// phase.
Json season_phase() {
    return Json{{"id", "phase-1"},
                {"sessionType", "fp1"},
                {"items", Json::array({zv::test::v2_laps_item("long-run", 1, "primary", 5)})}};
}

Json season_plan() {
    return Json{{"stint", Json{{"primary", Json{{"itemId", "long-run"}}}, {"conditions", Json::array()}}}};
}

// Each run's own evidence: its session, so its own digest.
Json season_outcome(int run) {
    // The evidence arrives already sealed, so changing its session id makes the digest stale. The
    // old digest is erased before hashing, because a digest cannot cover itself, and the new one
    // is then taken over everything that remains.
    Json evidence = zv::test::sealed_evidence(kOwner, kEnvironment, season_combo());
    evidence["sourceSessionId"] = "session-" + std::to_string(run);
    evidence.erase("digest");
    evidence["digest"] = zv::core::canonical_sha256_hex(evidence);
    return Json{{"evidence", std::move(evidence)},
                {"objectives", Json::array({Json{{"itemId", "long-run"}, {"role", "primary"}, {"met", true}}})}};
}

// Measures judging alone: each plan gets its evidence, combo, owner and environment attached under
// the `_v2` keys before the loop, so no database read is timed.
void judge_season(benchmark::State& state) {
    const Json phase = season_phase();
    std::vector<Json> plans;
    for (int i = 0; i < kSeasonRuns; ++i) {
        Json plan = season_plan();
        plan["_v2Combo"] = season_combo();
        // Only the evidence is taken from the outcome; its ready-made "met" objective never
        // reaches the plan.
        plan["_v2Evidence"] = season_outcome(i)["evidence"];
        plan["_v2Owner"] = kOwner;
        plan["_v2Environment"] = kEnvironment;
        plans.push_back(std::move(plan));
    }
    for (auto _ : state) {
        int met = 0;
        for (const auto& plan : plans) met += zv::programme_model::planned_stint_of_run(phase, plan).has_value() ? 1 : 0;
        // Every run has to count as met. A single refusal turns the result into an error, so
        // rejected evidence cannot pass as a fast judgement.
        if (met != kSeasonRuns) state.SkipWithError("a run was not judged met");
        benchmark::DoNotOptimize(met);
    }
    state.SetItemsProcessed(state.iterations() * kSeasonRuns);
}
BENCHMARK(judge_season)->Unit(benchmark::kMillisecond);

void mark_season(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the lock and the database opened inside
    // it.
    zv::test::TempDir dir;
    auto database = zv::storage::open_local_database(dir.path());
    if (!database) {
        state.SkipWithError(database.error().text().c_str());
        return;
    }
    auto connection = database->lock();
    auto& c = *connection;
    // Records the error on the benchmark state and carries on; it does not leave the function.
    const auto must = [&state](const auto& done) {
        if (!done) state.SkipWithError(done.error().text().c_str());
    };
    // One transaction holds all 2,000 inserts; otherwise SQLite would commit each on its own.
    must(c.execute("BEGIN"));
    const std::string plan = season_plan().dump();
    for (int i = 0; i < kSeasonRuns; ++i) {
        const std::string outcome = season_outcome(i).dump();
        const std::string live = "live-" + std::to_string(i);
        // The activation holds the owner, environment and race, which the result row below lacks;
        // the two rows share the live session id.
        must(c.execute("INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, sim, "
                       "car_name, track_name, origin, race_event_id, practice_type, preparation_id, phase_id, "
                       "activated_at, link_state) VALUES (?1, ?2, ?3, 'iracing', 'Car', 'Monza', 'preparation', "
                       "'race-1', 'fp1', 'prep-1', 'phase-1', '2025-01-01T10:00:00+00:00', 'pending')",
                       live, kOwner, kEnvironment));
        // The zero for `is_synced` keeps the run among those not yet uploaded, which are the ones
        // the marks are read from.
        must(c.execute("INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, "
                       "attempt, run, origin, outcome, plan_json, outcome_json, preparation_id, phase_id, is_synced, "
                       "created_at, updated_at) VALUES (?1, ?2, 'iracing', '2025-01-01T10:00:00Z', "
                       "'2025-01-01T10:20:00Z', 1, 1, 1, 'preparation', 'perfect', ?3, ?4, 'prep-1', 'phase-1', 0, "
                       "'2025-01-01T11:00:00Z', '2025-01-01T11:00:00Z')",
                       "result-" + std::to_string(i), live, plan, outcome));
    }
    must(c.execute("COMMIT"));
    zv::sync::RacePreparation programme;
    programme.id = "prep-1";
    programme.race_id = "race-1";
    programme.phases = {season_phase()};
    programme.combo = season_combo();
    const zv::core::AccountKey account{kOwner, kEnvironment};
    for (auto _ : state) {
        auto marks = zv::sync::local_met_marks(c, account, programme);
        // All 1,000 runs fulfil the same planned stint of the same phase, so they give one mark
        // together, not one each.
        if (!marks || marks->size() != 1) state.SkipWithError("the season did not give its one mark");
        benchmark::DoNotOptimize(marks);
    }
    // Counts the runs read and judged, not the single mark returned.
    state.SetItemsProcessed(state.iterations() * kSeasonRuns);
}
BENCHMARK(mark_season)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
