/*
 * Builds the rows and in-memory values that the programme tests start from, plus one shared check
 * for sessions removed in the cloud. The row helpers merge the caller's cells over a full set of
 * defaults and insert the result, so a test names just the columns it cares about. The sample run,
 * plan and context are made to fit each other: passed together to build_program_result_record they
 * give a record that write_program_result can store. The shared check uses both routes, a raw row
 * for the upload reads and a built record for the second write.
 */
#include "program_fixtures.hpp"

#include "storage/programmes/program_result_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::storage::testing {

// Cells given by the caller win over the defaults, so a test can move the times or set session_id.
// Stint, attempt and run all default to 1; two results meant for one session need a different
// value in one of them, or linking treats them as the same run.
void program_result_row(SeededDatabase& db, std::string_view id, std::string_view live_session_id,
                        const Cells& cells) {
    db.insert("program_results", merged({{"id", std::string(id)},
                                         {"live_session_id", std::string(live_session_id)},
                                         {"sim", "iracing"},
                                         {"car_name", "Car"},
                                         {"track_name", "Track"},
                                         {"opened_at", "2025-01-01T10:30:00+00:00"},
                                         {"closed_at", "2025-01-01T11:00:00+00:00"},
                                         {"stint_index", std::int64_t{1}},
                                         {"attempt", std::int64_t{1}},
                                         {"run", std::int64_t{1}},
                                         {"origin", "preset"},
                                         {"outcome", "perfect"},
                                         {"close_reason", "attemptsExhausted"},
                                         {"plan_json", "{}"},
                                         {"outcome_json", "{}"},
                                         {"created_at", "2025-01-01T11:00:00+00:00"},
                                         {"updated_at", "2025-01-01T11:00:00+00:00"}},
                                        cells));
}

void program_activation_row(SeededDatabase& db, std::string_view live_session_id, const Cells& cells) {
    db.insert("program_activations", merged({{"live_session_id", std::string(live_session_id)},
                                             {"sim", "iracing"},
                                             {"car_name", "Car"},
                                             {"track_name", "Track"},
                                             {"origin", "preset"},
                                             {"preset_id", "preset-1"},
                                             {"activated_at", "2025-01-01T10:00:00+00:00"},
                                             {"link_state", "none"}},
                                            cells));
}

// Three layers are merged here: the preset defaults, the preparation cells over them, and the
// caller's cells on top. The null preset_id clears the inherited "preset-1". A caller may still
// replace the environment, as the re-evaluation test does with "production".
void preparation_activation_row(SeededDatabase& db, std::string_view live_session_id, std::string_view owner,
                                const Cells& cells) {
    program_activation_row(db, live_session_id,
                           merged({{"origin", "preparation"},
                                   {"preset_id", nullptr},
                                   {"owner_user_id", std::string(owner)},
                                   {"owner_environment", "prod"},
                                   {"race_event_id", "race-1"},
                                   {"practice_type", "fp1"},
                                   {"preparation_id", "prep-1"},
                                   {"phase_id", "phase-1"},
                                   {"link_state", "pending"}},
                                  cells));
}

// Callers change single fields of this run, and some dereference its evidence directly, so
// evidence must stay set.
ClosedProgramRun sample_closed_run() {
    ClosedProgramRun run;
    run.origin = programme_model::PresetOrigin{"preset-1"};
    run.stage_id = "stage-a";
    run.outcome = ProgramOutcome::perfect;
    run.close_reason = ProgramCloseReason::attempts_exhausted;
    run.stint_index = 1;
    run.attempt = 1;
    run.run = 1;
    run.open_session_s = 100.0;
    run.close_session_s = 700.0;
    // Filled by position, as are the evidence laps below: a field added to or moved in the struct
    // shifts these values.
    run.objectives = {{"item-1", ObjectiveKind::laps, ObjectiveRole::primary, ObjectiveUnit::laps, 5.0, 5.0, true, true}};
    run.laps = 5;
    run.laps_driven = 6;
    RunEvidence evidence;
    // Version 1 evidence gives no LMU identity; a test that needs one has to raise this to 2, as
    // the re-evaluation test does.
    evidence.version = 1;
    evidence.policy_version = "native-1";
    evidence.complete = true;
    // The same 91'000 appears in the ideal and as the time of lap-1. Change them together to keep
    // the evidence consistent.
    evidence.frozen_best_ms = 91'000;
    evidence.combo = core::Json::parse(R"({"sim":"lmu","carId":"bmw","trackId":"spa","layoutId":"gp"})");
    evidence.ideal = EvidenceIdeal{90'500, {{1, "s-1", 2}}, 3, 91'000};
    evidence.laps = {{"lap-0", 0, "c1", true, true, false, std::nullopt, std::nullopt, "none", 0, "full", std::nullopt},
                     {"lap-1", 1, "c1", true, false, false, 91'000, true, "none", 0, "full", std::nullopt},
                     {"lap-2", 2, "c1", true, false, true, 95'000, true, "none", 0, "full", std::nullopt}};
    run.evidence = std::move(evidence);
    return run;
}

// Stint 1 and "item-1" match the stint index and objective of sample_closed_run. Callers edit
// stints.front(), so the list must not become empty.
ProgramPlan sample_plan() {
    ProgramPlan plan{.origin = programme_model::PresetOrigin{"preset-1"}, .title = "Warm-up programme"};
    plan.on_miss = programme_model::OnMiss::retry;
    plan.stints = {{1, "stint-1", "Warm-up", {"item-1", "Five laps", programme_model::LapsV1{{.min_laps = 5, .consecutive = false}}},
                    {},
                    {{"note-1", "Check pressures", true}, {"note-2", "Fuel", false}}}};
    return plan;
}

// The sim is "lmu", as in the sample evidence, while the row helpers default to "iracing".
ProgramResultContext sample_context(std::string_view live_session_id) {
    ProgramResultContext context;
    context.live_session_id = std::string(live_session_id);
    context.sim = "lmu";
    context.car_name = "Car";
    context.track_name = "Track";
    context.closed_at = *core::parse_rfc3339("2025-01-01T10:40:00Z");
    return context;
}

// Owner and environment are read from the session itself, so the reads below can't pass merely
// because the wrong account was asked for.
void expect_programme_paths_skip_tombstone(SeededDatabase& db, std::string_view tombstoned) {
    const std::string session(tombstoned);
    auto owner = db.db().query_value<std::optional<std::string>>("SELECT owner_user_id FROM sessions WHERE id = ?1",
                                                                 session);
    auto env = db.db().query_value<std::optional<std::string>>("SELECT owner_environment FROM sessions WHERE id = ?1",
                                                               session);
    // Tests that both queries succeeded, not that the columns hold a value; a null column becomes
    // an empty string below. A failure here leaves this helper but not the calling test.
    ASSERT_TRUE(owner && env);
    const std::string owner_text = owner->value_or("");
    const std::string env_text = env->value_or("");
    const std::string live = "tombstone-live-" + session;
    // A waiting result as a missed mark would leave it, with an identity to send.
    program_result_row(db, "tombstone-waiting-" + session, live,
                       {{"session_id", session},
                        {"run", std::int64_t{32'000}},  // clear of the runs a joint test may seed
                        {"sim", "lmu"},
                        {"outcome_json",
                         R"({"evidence":{"version":2,"combo":{"sim":"lmu","carId":"c","trackId":"t","layoutId":"l"}}})"}});

    // The held list is empty, so it can't be what keeps the session's results out.
    auto ready = program_results_ready_for_upload(db.db(), owner_text, env_text, {});
    ASSERT_TRUE(ready) << ready.error().text();
    // Compares session ids rather than expecting an empty list, so the database may hold other
    // results that are ready.
    EXPECT_TRUE(std::none_of(ready->begin(), ready->end(), [&](const auto& r) { return r.session_id == session; }));
    // The call returns the number of rows changed; 0 means the waiting result was left as it was.
    EXPECT_EQ(*mark_program_result_uploaded(db.db(), "tombstone-waiting-" + session), 0);
    auto identities = pending_program_result_uploads(db.db(), owner_text, env_text);
    ASSERT_TRUE(identities);
    EXPECT_TRUE(std::none_of(identities->begin(), identities->end(),
                             [&](const auto& p) { return p.session_id == session; }));

    // A result marked removed stays removed when its run is stored again with new content.
    ClosedProgramRun run = sample_closed_run();
    // One above the run of the waiting row, so both can belong to the same session without being
    // the same run.
    run.run = 32'001;
    auto record = build_program_result_record(run, sample_plan(), sample_context(live + "-stored"));
    ASSERT_TRUE(write_program_result(db.db(), record));
    // Puts the stored result into the removed state by hand, found through the id that the record
    // was built with.
    ASSERT_TRUE(db.db().execute("UPDATE program_results SET session_id = ?1, is_synced = 2 WHERE id = ?2", session,
                                record.id));
    // The id stays the same and the outcome changes, so the second write has to deal with an
    // existing row and new content.
    record.outcome = "missed";
    ASSERT_TRUE(write_program_result(db.db(), record));
    EXPECT_EQ(*db.db().query_value<std::int64_t>("SELECT is_synced FROM program_results WHERE id = ?1", record.id), 2);
}

}  // namespace zv::storage::testing
