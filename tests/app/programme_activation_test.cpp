// Activating a programme: the store in its order (everything that can fail
// before the running programme is replaced, the row taken back when the
// kernel is gone), the earlier runs it continues from, and the command over
// a live host following a scripted practice session.

#include "programmes/activation_commands.hpp"

#include "programme_command_host.hpp"

#include "app/live_host_start.hpp"
#include "app/orderly_quit.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "live/frame_fixture.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "observation/live_programme.hpp"
#include "programmes/standard_preset.hpp"
#include "storage/programmes/program_activations.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"
#include "sync/service.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/programme_evidence.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

using core::Json;
using programmes::ProgrammeErrorCode;

std::shared_ptr<observation::LiveService> activation_live_service() {
    observation::LiveServiceParts parts;
    parts.source_factory = std::make_shared<test::ScriptedFactory>();
    auto service = std::make_shared<observation::LiveService>(std::move(parts));
    auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
    if (analysis) service->attach_analysis(std::move(*analysis));
    return service;
}

observation::ProgrammeLiveSession activation_practice_session() {
    observation::ProgrammeLiveSession s;
    s.session_key = "iracing:900:2";
    s.session_kind = live::SessionKind{.tag = live::SessionKindTag::practice, .label = {}};
    s.car = "Mazda MX-5 Cup";
    s.track = "Lime Rock Park";
    s.combo = observation::ComboKeys{"iracing:car:77", "iracing:track:12"};
    s.simulator = core::SimulatorKind::iracing;
    return s;
}

programmes::ActivationInput activation_preset(programmes::Language language) {
    auto plan = programmes::build_standard_preset(language, std::nullopt, live::SessionKindTag::practice, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return programmes::ActivationInput{.plan = std::move(*plan),
                           .plan_sync = {},
                           .clean_laps = {},
                           .live = activation_practice_session(),
                           .account = core::AccountKey{"driver-1", "production"},
                           .done_primaries = {},
                           .perfect = {}};
}

struct ActivationBench {
    test::TempDir dir;
    std::expected<storage::LocalDatabase, storage::DatabaseOpenError> database = test::open_fresh_database(dir.path());
    std::shared_ptr<observation::LiveService> live = activation_live_service();
    // The replay probe runs between the last read and the row; a test may act there.
    std::function<bool()> on_replay_probe = [] { return false; };
    programmes::ProgrammeController controller{[this] { return on_replay_probe(); }};

    ~ActivationBench() { live->shutdown_live(); }

    std::expected<std::string, programmes::ProgrammeError> store(programmes::ActivationInput input) {
        auto lock = database->lock();
        return programmes::store_activation(controller, *live, *lock, std::move(input), storage::system_clock());
    }
    std::int64_t rows(std::string_view where = "1") {
        auto lock = database->lock();
        return *lock->query_value<std::int64_t>("SELECT COUNT(*) FROM program_activations WHERE " + std::string(where));
    }
    std::optional<std::string> installed_title() {
        auto snapshot = observation::live_programme_snapshot(*live);
        if (!snapshot || !snapshot->view) return std::nullopt;
        return snapshot->view->title;
    }
};

TEST(ProgrammeActivation, StoresTheRowInstallsTheEngineAndKeepsTheProgramme) {
    test::LogCapture log;
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    const auto first = bench.store(activation_preset(programmes::Language::es));
    ASSERT_TRUE(first) << programmes::format_programme_error(first.error());
    EXPECT_EQ(bench.installed_title(), "Programa estándar · Práctica");
    EXPECT_EQ(bench.rows("live_session_id = '" + *first + "' AND origin = 'preset' AND link_state = 'none' AND "
                         "preset_id = 'standard-fp-v1' AND session_scope = 'iracing:900:2' AND sim = 'iracing'"),
              1);
    {
        auto state = programmes::lock_programme_controller(bench.controller);
        ASSERT_TRUE(state->active);
        ASSERT_TRUE(state->active->prepare);
        EXPECT_EQ(state->active->prepare->combo["carId"], "77");
    }
    EXPECT_TRUE(log.contains("replaced=false"));

    // The same preset again in this session continues it.
    const auto second = bench.store(activation_preset(programmes::Language::en));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(bench.installed_title(), "Standard programme · Practice");
    EXPECT_TRUE(log.contains("same_plan=true replaced=true")) << log.text();
    EXPECT_EQ(bench.rows(), 2);
}

TEST(ProgrammeActivation, TheSameProgrammeAgainContinuesAfterTheRunItClosed) {
    test::LogCapture log;
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    ASSERT_TRUE(bench.store(activation_preset(programmes::Language::en)));
    {
        const auto& kernel = bench.live->analysis()->kernel();
        const std::scoped_lock lock(kernel->mutex());
        ASSERT_TRUE(kernel::open_programme_run(*kernel->state().programme, true));
    }
    // The run being driven closes with the replacement, without a verdict:
    // its number is taken, and its stint is tried again at the same attempt.
    ASSERT_TRUE(bench.store(activation_preset(programmes::Language::en)));
    EXPECT_TRUE(log.contains(R"(runs_before=1 attempts="{\"standard-clean-laps\":1}" same_plan=true replaced=true)"))
        << log.text();
    const auto& kernel = bench.live->analysis()->kernel();
    const std::scoped_lock lock(kernel->mutex());
    const programme_model::ProgrammeEngine& engine = kernel->state().programme->engine;
    EXPECT_EQ(engine.run_counter, 1u);
    EXPECT_EQ(engine.current_attempt, 1);
    EXPECT_FALSE(engine.run);
}

TEST(ProgrammeActivation, ARefusalAfterTheReadsLeavesTheRunningProgrammeAndNoRow) {
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    ASSERT_TRUE(bench.store(activation_preset(programmes::Language::en)));

    // The earlier runs cannot be read: refused before anything is replaced or stored.
    {
        auto lock = bench.database->lock();
        ASSERT_TRUE(lock->execute_batch("DROP TABLE program_results"));
    }
    const auto refused = bench.store(activation_preset(programmes::Language::es));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ProgrammeErrorCode::storage);
    EXPECT_EQ(bench.installed_title(), "Standard programme · Practice");
    EXPECT_EQ(bench.rows(), 1);
    EXPECT_TRUE(programmes::lock_programme_controller(bench.controller)->active);
}

TEST(ProgrammeActivation, AKernelGoneAtTheSwapTakesTheRowBack) {
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    ASSERT_TRUE(bench.store(activation_preset(programmes::Language::en)));
    const std::string before = programmes::lock_programme_controller(bench.controller)->active->title;

    // The live host shuts down after every read has passed, just before the row is written.
    bench.on_replay_probe = [&bench] {
        bench.live->shutdown_live();
        return false;
    };
    const auto refused = bench.store(activation_preset(programmes::Language::es));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ProgrammeErrorCode::live_unavailable);
    EXPECT_EQ(bench.rows(), 1);
    auto state = programmes::lock_programme_controller(bench.controller);
    ASSERT_TRUE(state->active);
    EXPECT_EQ(state->active->title, before);
}

TEST(ProgrammeActivation, AReplayRunsTheProgrammeWithoutARow) {
    test::LogCapture log;
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    bench.on_replay_probe = [] { return true; };
    ASSERT_TRUE(bench.store(activation_preset(programmes::Language::en)));
    EXPECT_EQ(bench.rows(), 0);
    EXPECT_EQ(bench.installed_title(), "Standard programme · Practice");
    EXPECT_TRUE(programmes::lock_programme_controller(bench.controller)->active);
    EXPECT_TRUE(log.contains("replay: programme activation not stored"));
}

TEST(ProgrammeActivation, RefusalsBeforeTheStoreTouchNothing) {
    ActivationBench bench;
    ASSERT_TRUE(bench.database);
    auto signed_out = activation_preset(programmes::Language::en);
    signed_out.account.reset();
    EXPECT_EQ(bench.store(std::move(signed_out)).error().code, ProgrammeErrorCode::not_signed_in);

    auto invalid = activation_preset(programmes::Language::en);
    invalid.plan.stints.clear();
    const auto refused = bench.store(std::move(invalid));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ProgrammeErrorCode::invalid_plan);
    EXPECT_TRUE(refused.error().detail.starts_with("invalid plan: ")) << refused.error().detail;
    EXPECT_EQ(bench.rows(), 0);
    EXPECT_FALSE(bench.installed_title());
}

// The command over the live host, following a scripted practice session.
using LiveActivationHost = testing::ProgrammeCommandHost;

TEST(ProgrammeActivationCommand, ActivatesThePresetOnTheLiveSessionAndAnnouncesIt) {
    LiveActivationHost host;
    ASSERT_TRUE(host.database);
    const std::string preset = R"({"source":{"kind":"preset","lang":"en"}})";

    // Nothing on track yet: no simulator, refused with the check.
    host.sign_in();
    const auto idle = host.call("program_activate", preset);
    ASSERT_FALSE(idle.ok);
    EXPECT_TRUE(idle.value.get<std::string>().starts_with("programNoSimulator: {")) << idle.value;

    host.drive_practice();

    shell::Answer answer;
    ASSERT_TRUE(test::eventually([&] {
        answer = host.call("program_activate", preset);
        return answer.ok;
    })) << answer.value;
    // The answer is the status with the programme just installed; a preset names no race.
    EXPECT_EQ(answer.value["active"]["title"], "Standard programme · Practice") << answer.value;
    EXPECT_EQ(answer.value["active"]["view"]["stageIndex"], 0);
    EXPECT_TRUE(answer.value["activationBlocked"].is_null());
    EXPECT_TRUE(answer.value["combo"].is_null());
    EXPECT_TRUE(answer.value["suggestion"].is_null());
    {
        auto lock = host.database->lock();
        EXPECT_EQ(*lock->query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM program_activations WHERE owner_user_id = 'driver-1' AND sim = 'iracing'"),
                  1);
    }
    // The status read after it answers the same record.
    const auto status = host.call("program_status", "{}");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["active"], answer.value["active"]);
    const auto snapshot = observation::live_programme_snapshot(*host.app.services.live.service.get());
    ASSERT_TRUE(snapshot && snapshot->view);
    EXPECT_EQ(snapshot->view->title, "Standard programme · Practice");
    bool announced = false;
    for (const auto& [event, payload] : host.app.events_seen()) {
        announced = announced || (event == "divuved-program-changed" && payload == Json{{"reason", "activated"}});
    }
    EXPECT_TRUE(announced);

    // Stopping it through the actions ends what this command started.
    const auto stopped = host.call("program_action", R"({"action":"deactivate"})");
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value, Json(true));
}

TEST(ProgrammeActivationCommand, ActivatesAPreparationPhaseFromTheCloud) {
    test::LogCapture log;
    LiveActivationHost host;
    ASSERT_TRUE(host.database);
    host.sign_in();
    const core::Json phase{{"id", "p1"},
                           {"name", "Free practice"},
                           {"sessionType", "fp2"},
                           {"items", core::Json::array({test::v1_laps_item("a", 1, 3, true), test::v1_laps_item("b", 2, 3)})}};
    const core::Json v2_phase{{"id", "v2"},
                              {"name", "Judged practice"},
                              {"sessionType", "fp3"},
                              {"items", core::Json::array({test::v2_laps_item("c", 1, "primary", 5)})}};
    // The preparation was confirmed for another car than the live one.
    core::Json row{{"id", "prep-1"},
                   {"race_event_id", "race-1"},
                   {"updated_at", "2025-01-01T00:00:00+00:00"},
                   {"phases", core::Json::array({phase, v2_phase})},
                   {"context_state", "confirmed"},
                   {"race", core::Json{{"sim", "iracing"}, {"source_car_id", "78"}, {"iracing_track_id", 12}}}};
    host.backend.route("GET", std::string(sync::kRacePreparationsPath), test::FakeReply(200, core::Json::array({row}).dump()));
    // The cloud does not know the race: its combo cannot be checked.
    host.backend.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(200, "[]"));
    host.drive_practice();

    const std::string unacknowledged =
        R"({"source":{"kind":"preparation","raceEventId":"race-1","phaseId":"p1"}})";
    shell::Answer answer;
    ASSERT_TRUE(test::eventually([&] {
        answer = host.call("program_activate", unacknowledged);
        return !answer.ok && answer.value.get<std::string>().starts_with("programComboUnverified: {");
    })) << answer.value;
    EXPECT_NE(answer.value.get<std::string>().find(R"("warnings":["race"])"), std::string::npos) << answer.value;
    EXPECT_TRUE(log.contains("the race to activate is not in the cloud"));

    const auto missing = host.call(
        "program_activate", R"({"source":{"kind":"preparation","raceEventId":"race-1","phaseId":"p9","acknowledgeUnverified":true}})");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("programPhaseNotFound"));

    // A phase judged by version-2 measures runs only on the combo it was confirmed for.
    const auto judged = host.call(
        "program_activate", R"({"source":{"kind":"preparation","raceEventId":"race-1","phaseId":"v2","acknowledgeUnverified":true}})");
    ASSERT_FALSE(judged.ok);
    EXPECT_EQ(judged.value, Json("programPhaseCannotRun: Confirm the preparation's simulator, car and circuit in Zarnel; "
                                 "the live canonical combo must match."));

    const auto activated = host.call(
        "program_activate", R"({"source":{"kind":"preparation","raceEventId":"race-1","phaseId":"p1","acknowledgeUnverified":true}})");
    ASSERT_TRUE(activated.ok) << activated.value;
    {
        auto lock = host.database->lock();
        EXPECT_EQ(*lock->query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM program_activations WHERE origin = 'preparation' "
                      "AND race_event_id = 'race-1' AND preparation_id = 'prep-1' AND phase_id = 'p1' AND "
                      "practice_type = 'fp2' AND link_state = 'pending'"),
                  1);
    }
    EXPECT_EQ(core::write_json(activated.value["active"]["source"]),
              R"({"kind":"preparation","preparationId":"prep-1","raceEventId":"race-1","phaseId":"p1",)"
              R"("revision":"2025-01-01T00:00:00+00:00"})");
    EXPECT_EQ(activated.value["active"]["view"]["stageIndex"], 1);
    // The status of the live practice session against a race the driver's reads remembered.
    sync::MatchingRaceRow elsewhere;
    elsewhere.id = "race-7";
    elsewhere.name = "Elsewhere";
    elsewhere.track = "Elsewhere";
    elsewhere.car = "Car";
    elsewhere.sim = "iRacing";
    elsewhere.iracing_track_id = 99;
    sync::remember_matching_race("driver-1", elsewhere);
    const auto status = host.call("program_status", R"({"raceEventId":"race-7"})");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_TRUE(status.value["activationBlocked"].is_null());
    EXPECT_EQ(status.value["combo"]["raceEventId"], "race-7");
    EXPECT_EQ(status.value["combo"]["state"], "blocked") << status.value["combo"];
    EXPECT_EQ(status.value["combo"]["expected"]["track"], "Elsewhere");
    // The stint the cloud has as completed is carried; the programme starts at the other one.
    const auto snapshot = observation::live_programme_snapshot(*host.app.services.live.service.get());
    ASSERT_TRUE(snapshot && snapshot->view);
    ASSERT_EQ(snapshot->view->stages.size(), 2u);
    EXPECT_EQ(snapshot->view->stage_index, 1u);
    EXPECT_TRUE(log.contains("origin=preparation session_type=fp2 phase=p1")) << log.text();
}

TEST(ProgrammeActivationCommand, RefusesWithoutLiveHostOrAccountAndOnBadSources) {
    testing::FakeShell bare;
    const auto no_live = testing::dispatch_and_wait(bare, "program_activate", "main",
                                                    R"({"source":{"kind":"preset","lang":"en"}})");
    ASSERT_FALSE(no_live.ok);
    EXPECT_EQ(no_live.value, Json("programLiveUnavailable"));
    const auto bad = testing::dispatch_and_wait(bare, "program_activate", "main",
                                                R"({"source":{"kind":"preset","lang":"EN"}})");
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.value.dump().find("source"), std::string::npos) << bad.value;

    LiveActivationHost host;
    ASSERT_TRUE(host.database);
    const auto signed_out = host.call("program_activate", R"({"source":{"kind":"preset","lang":"en"}})");
    ASSERT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.value, Json("programNotSignedIn"));
}

}  // namespace
}  // namespace zv::app
