// The programme status through the command table, and the lookup of the
// proposed preparation phase against the stand-in backend.

#include "programmes/status_commands.hpp"

#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "observation/live_programme.hpp"
#include "support/scripted_live_source.hpp"
#include "support/log_capture.hpp"
#include "support/practice_phases.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

using test::FakeReply;
using test::laps_item;
using test::practice_phase;

// Gives each test a signed-in user against a fake backend, plus a fake shell whose commands and
// lookups work on the same account. A test first sets the backend's replies with races() and
// preparations(). It then asks decide() what a status read would do, and runs the returned lookup
// itself through harness_, so nothing happens behind its back.
class ProgrammeStatusCommands : public ::testing::Test {
protected:
    // The app state takes over the harness's service and that service's state, so a dispatched
    // command sees the same sign-in as a lookup run through harness_. The user id must stay the
    // one decide() and TearDown() use, since the account is part of the suggestion key.
    void SetUp() override {
        harness_.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);
        auto state = std::make_shared<AppState>(sync::testing::memory_database());
        state->sync_service = harness_.service;
        state->sync = harness_.service->state;
        app_.services.app.place(state);
        controller_ = app_.services.programmes.controller.get();
    }
    // The races a lookup read stay in the process's race cache: the next test
    // must not find this one's.
    void TearDown() override { sync::forget_matching_race(sync::testing::kUserId, "r1"); }

    void races(FakeReply reply) { backend_.route("GET", std::string(sync::kRaceEventsPath), std::move(reply)); }
    // Serves exactly one preparation row. Its race_event_id "r1" has to equal the id of the race
    // row a test passes to races(), or the two would not belong together. The phases are the only
    // part a test chooses.
    void preparations(std::vector<Json> phases) {
        Json row{{"id", "prep-r1"}, {"race_event_id", "r1"}, {"updated_at", "2025-01-01T00:00:00+00:00"},
                 {"phases", std::move(phases)}, {"context_state", "confirmed"},
                 {"race", {{"sim", "iracing"}, {"source_car_id", "67"}, {"iracing_track_id", 341}}}};
        backend_.route("GET", "/rest/v1/race_preparations", FakeReply(200, Json::array({row}).dump()));
    }

    // What a status read of a practice session at Spa decides, under the controller lock.
    programmes::SuggestionDecision decide() {
        // Car and track repeat the values of the race row in the lookup test, which is what lets
        // the race match this session.
        const programmes::StatusLiveSession session{.session_key = "iracing:7:0",
                                                    .kind = {live::SessionKindTag::practice, ""},
                                                    .car = "Car",
                                                    .track = "Spa"};
        const programmes::ProgrammeAccount account{sync::testing::kUserId, "production"};
        // The controller stays locked until the decision is returned. The function only decides:
        // when an answer is missing, the result carries a lookup that the caller must run.
        auto state = programmes::lock_programme_controller(*controller_);
        return programmes::decide_suggestion(*state, programmes::suggestion_key_of(session, account), account,
                                             {.session_kind = "Some(Practice)", .car = "Car", .track = "Spa"},
                                             std::chrono::steady_clock::now());
    }

    // Counts announcements since the fixture was built, not since the last call, so a test with
    // two lookups expects 2. Programme changes with another reason are left out.
    std::size_t suggestion_events() {
        std::size_t count = 0;
        for (const auto& [event, payload] : app_.events_seen()) {
            if (event == "divuved-program-changed" && payload == Json{{"reason", "suggestion"}}) ++count;
        }
        return count;
    }

    // The order of these members matters: harness_ is built from backend_ and from a database
    // inside folder_, so both must be declared before it. On destruction harness_ then goes before
    // the folder and the backend it uses.
    test::FakeBackend backend_;
    test::TempDir folder_;
    sync::testing::ServiceHarness harness_{backend_, sync::testing::migrated_database(folder_.path())};
    testing::FakeShell app_;
    std::shared_ptr<programmes::ProgrammeController> controller_;
};

TEST_F(ProgrammeStatusCommands, WithoutALiveHostTheStatusShowsWhatIsKnown) {
    const auto answer = testing::dispatch_and_wait(app_, "program_status", "main", "{}");
    ASSERT_TRUE(answer.ok) << answer.value;
    // The whole text is compared, so the order of the keys and the explicit nulls are fixed too,
    // not only the values.
    EXPECT_EQ(core::write_json(answer.value),
              R"({"active":null,"suggestion":null,"suggestionPending":false,"noPreparation":null,"driving":"unknown",)"
              R"("sessionKind":null,"activationBlocked":"noSimulator","combo":null})");
    // A race named: its check, refused for the session before any race row is looked at.
    const auto named = testing::dispatch_and_wait(app_, "program_status", "main", R"({"raceEventId":"r1"})");
    ASSERT_TRUE(named.ok) << named.value;
    EXPECT_EQ(core::write_json(named.value["combo"]),
              R"({"raceEventId":"r1","state":"blocked","refusal":"noSimulator","warnings":[],"expected":null,)"
              R"("live":null})");
    EXPECT_EQ(named.value["activationBlocked"], "noSimulator");
    // A number where the race id should be text fails the whole command. The answer's value is
    // then an error text instead of a status object.
    const auto refused = testing::dispatch_and_wait(app_, "program_status", "main", R"({"raceEventId":5})");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid argument")) << refused.value;
}

// The status joins two records: the engine running in the kernel and the controller's note of what
// was activated. The test fills both by hand, reads the status, then empties only the kernel's
// side and reads again.
TEST_F(ProgrammeStatusCommands, TheRunningProgrammeIsReadFromTheLiveKernel) {
    observation::LiveServiceParts parts;
    parts.source_factory = std::make_shared<test::ScriptedFactory>();
    auto live = std::make_shared<observation::LiveService>(std::move(parts));
    auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
    ASSERT_TRUE(analysis);
    // The worker must be attached before a programme is set, because the kernel used below is
    // reached through live->analysis().
    live->attach_analysis(std::move(*analysis));
    app_.services.live.service.place(live);

    // One plan feeds both the engine and the controller's record, so the two describe the same
    // programme. Its single stint "s1" is the stage the lap list must name.
    const programme_model::ProgramPlan plan{
        .origin = programme_model::PresetOrigin{"standard-fp-v1"},
        .title = "Practice",
        .session_type = programme_model::PracticeType::fp1,
        .stints = {programme_model::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                         .primary = {"p1", "Laps", programme_model::LapsV1{{.min_laps = 3}}}}}};
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{.activation_id = "a1", .plan = plan});
    ASSERT_TRUE(engine);
    ASSERT_TRUE(observation::replace_live_programme(*live, std::move(*engine)));
    {
        // The kernel's state is changed only under its mutex. The block ends the lock before the
        // status command is dispatched and waited for.
        const auto& kernel = live->analysis()->kernel();
        const std::scoped_lock lock(kernel->mutex());
        ASSERT_TRUE(kernel::open_programme_run(*kernel->state().programme, true));
        // What the lap counting does after each lap: the open run's ledger.
        programme_model::refresh_running_stint(kernel->state().programme->engine);
    }
    programmes::ActiveProgramme active;
    active.origin = plan.origin;
    active.title = plan.title;
    active.plan = plan;
    // The lock lives only for this statement, so the controller is free again when the command
    // runs.
    programmes::lock_programme_controller(*controller_)->active = active;

    const auto answer = testing::dispatch_and_wait(app_, "program_status", "main", "{}");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(core::write_json(answer.value["active"]["source"]), R"({"kind":"preset","presetId":"standard-fp-v1"})");
    EXPECT_EQ(answer.value["active"]["view"]["title"], "Practice");
    // One run was opened and never closed, so there is one entry: run 1 of stage "s1", still open.
    ASSERT_EQ(answer.value["active"]["laps"].size(), 1U);
    EXPECT_EQ(answer.value["active"]["laps"][0]["stageId"], "s1");
    EXPECT_EQ(answer.value["active"]["laps"][0]["run"], 1);
    EXPECT_EQ(answer.value["active"]["laps"][0]["open"], true);
    EXPECT_TRUE(answer.value["sessionKind"].is_null());

    // Once the kernel no longer runs it, the programme is forgotten.
    ASSERT_TRUE(observation::replace_live_programme(*live, std::nullopt));
    const auto after = testing::dispatch_and_wait(app_, "program_status", "main", "{}");
    ASSERT_TRUE(after.ok) << after.value;
    EXPECT_TRUE(after.value["active"].is_null());
    // The status read itself clears the controller's record: replace_live_programme is handed only
    // the live service and does not get the controller.
    EXPECT_FALSE(programmes::lock_programme_controller(*controller_)->active);
    live->shutdown_live();
}

// Walks the full path of a proposal: the first decision finds no answer and hands out a lookup,
// the lookup stores its answer and sends one event, and the second decision is served from what
// was stored.
TEST_F(ProgrammeStatusCommands, ALookupStoresTheMatchingRacesProposalAndAnnouncesIt) {
    // The date lies far ahead so the race still counts as upcoming whenever the test runs.
    races(FakeReply(200, Json::array({Json{{"id", "r1"}, {"name", "Sprint"}, {"race_date", "2099-01-01"},
                                           {"track", "Spa"}, {"car", "Car"}, {"sim", "iRacing"}}})
                             .dump()));
    preparations({practice_phase("fri", "fp1", 1, Json::array({laps_item("i1", false)}))});
    auto decision = decide();
    ASSERT_TRUE(decision.lookup);
    harness_.run(programmes::run_suggestion_lookup(app_.services.programmes, controller_, *decision.lookup));
    EXPECT_EQ(suggestion_events(), 1U);

    const auto answered = decide();
    // A stored answer means no second lookup, so repeated status reads do not ask the backend
    // again.
    EXPECT_FALSE(answered.lookup);
    ASSERT_TRUE(answered.fields.suggestion);
    EXPECT_EQ(answered.fields.suggestion->race_event_id, "r1");
    EXPECT_EQ(answered.fields.suggestion->race_title, "Sprint");
    EXPECT_EQ(answered.fields.suggestion->phase->id, "fri");
}

TEST_F(ProgrammeStatusCommands, AFailedLookupIsShownAndALateAnswerIsDroppedButAnnounced) {
    races(FakeReply(500, R"({"message":"down"})"));
    auto decision = decide();
    ASSERT_TRUE(decision.lookup);
    harness_.run(programmes::run_suggestion_lookup(app_.services.programmes, controller_, *decision.lookup));
    const auto failed = decide();
    // decide() uses the real steady clock, so this holds as long as the test gets here within
    // those 60 s.
    EXPECT_FALSE(failed.lookup);  // retried only 60 s later
    ASSERT_TRUE(failed.fields.no_preparation);
    // A failure is reported through the same field as a missing preparation, and this flag tells
    // the two apart.
    EXPECT_TRUE(failed.fields.no_preparation->lookup_failed);

    // A deactivation while the next lookup runs.
    programmes::invalidate_suggestions(*programmes::lock_programme_controller(*controller_), "deactivation");
    // The invalidation removed the stored failure, so a lookup is due at once instead of after the
    // waiting time.
    auto again = decide();
    ASSERT_TRUE(again.lookup);
    // This second invalidation falls between the decision and its run. The lookup therefore
    // answers for a state that has already been thrown away.
    programmes::invalidate_suggestions(*programmes::lock_programme_controller(*controller_), "deactivation");
    test::LogCapture logs;
    harness_.run(programmes::run_suggestion_lookup(app_.services.programmes, controller_, *again.lookup));
    EXPECT_TRUE(logs.contains("[programme] suggestion lookup answered after an invalidation; dropped"));
    // The late answer must not get into the cache, where the next status read would take it as
    // current.
    EXPECT_TRUE(programmes::lock_programme_controller(*controller_)->suggestions.cache.empty());
    // One event from the failed lookup and one from the dropped one. The two invalidations add
    // none under this reason.
    EXPECT_EQ(suggestion_events(), 2U);
}

}  // namespace
}  // namespace zv::app
