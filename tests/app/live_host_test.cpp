// The live host's start and its stop at quit, and the live commands through
// the command table, over scripted simulator sources.

#include "app/live_host_start.hpp"

#include "kernel/programme/live_objective.hpp"
#include "strategy/strategy_policy_fixture.hpp"
#include "app/orderly_quit.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "live/frame_fixture.hpp"
#include "observation/demand_owner.hpp"
#include "observation/live_service.hpp"
#include "observation/notice_preference.hpp"
#include "programmes/bindings_state.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "voice/host_test_objects.hpp"
#include "voice/voice_host.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using observation::LiveService;
using testing::dispatch_and_wait;
using testing::FakeShell;

// Everything a live host is built from, with one instance for each program a test plays. A test
// makes the inputs, may replace some of them, passes them to build_live_host and then talks to the
// result through call or through the registered services. The folder is declared before the
// database because the database is opened inside it.
struct Host {
    test::TempDir dir;
    FakeShell app;
    // Shared with the inputs, so a test can go on scripting what the simulators answer, and count
    // the reads, after the host has been built.
    std::shared_ptr<test::ScriptedFactory> factory = std::make_shared<test::ScriptedFactory>();
    std::atomic<bool> owner_flag{false};
    std::expected<storage::LocalDatabase, storage::DatabaseOpenError> database = test::open_fresh_database(dir.path());

    // Leaves the voice ports and the thread starters unset. A test that wants an opened voice
    // host, or a thread that fails to start, sets that one field before building.
    LiveHostInputs inputs() {
        EXPECT_TRUE(database);
        LiveHostInputs in;
        in.data_folder = dir.path();
        in.source_factory = factory;
        // Passed as a pointer to this Host's own flag, so a test can set the flag beforehand to
        // play a host that already runs, or look at it afterwards to see that it was claimed.
        in.live_owner_flag = &owner_flag;
        if (database) in.database = *database;
        return in;
    }
    // Waits for the answer, so calls in a test follow one another. The default window is the main
    // one, which the live commands admit; tests of refusals name another window.
    shell::Answer call(std::string command, std::string_view args, std::string window = "main") {
        return dispatch_and_wait(app, std::move(command), std::move(window), args);
    }
};

TEST(LiveHost, StartRegistersTheLiveServiceAndTheQuitStopsIt) {
    // Made before the host is built, because the lines looked for below are written during the
    // start.
    test::LogCapture log;
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    // Kept in a variable because it is asked again after the shutdown sequence, when its workers
    // must be gone.
    auto service = host.app.services.live.service.get();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(host.app.services.live.demand_owner.held());
    EXPECT_TRUE(host.app.services.live.telemetry_notice.held());
    EXPECT_TRUE(host.app.services.programmes.bindings.held());
    EXPECT_TRUE(log.contains("[programme] button bindings loaded bound=\"\""));
    EXPECT_TRUE(host.app.services.programmes.button_listener.held());
    EXPECT_TRUE(host.owner_flag.load());

    // The runtime gets its worker when live observation is switched on. The quit below then has a
    // running worker to stop, so finding none afterwards means something.
    ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
    EXPECT_TRUE((*service->runtime().lock())->has_worker());

    // The analysis has a worker of its own, apart from the runtime's, and the quit has to finish
    // both.
    ASSERT_NE(service->analysis(), nullptr);
    EXPECT_FALSE(service->analysis()->finished());

    run_shutdown_sequence(host.app, host.app.services);
    EXPECT_TRUE(service->quitting());
    EXPECT_FALSE((*service->runtime().lock())->has_worker());
    EXPECT_TRUE(service->analysis()->finished());
    EXPECT_FALSE(log.contains("Live shutdown incomplete"));
    // Once quitting, live observation does not start again.
    EXPECT_EQ(host.call("set_live_enabled", R"({"enabled":true})").value, Json("sourceUnavailable"));
}

// Three ways a start can fall short. A taken owner flag or a missing analysis worker leaves the
// live service out, while the button bindings are registered all the same. A missing demand owner
// thread is only logged, and the service is registered without it.
TEST(LiveHost, ASecondHostOrAFailedOwnerThreadKeepsTheRestGoing) {
    test::LogCapture log;
    Host host;
    // Set before the build, this makes the flag look claimed by a host that already runs.
    host.owner_flag = true;
    build_live_host(host.app, host.app.services, host.inputs());
    EXPECT_TRUE(log.contains("Live service unavailable; voice and overlay settings continue without it "
                             "error_code=ownerBusy"));
    EXPECT_FALSE(host.app.services.live.service.held());
    EXPECT_TRUE(host.app.services.live.telemetry_notice.held());
    EXPECT_TRUE(host.app.services.voice.host.held());
    EXPECT_TRUE(host.app.services.programmes.bindings.held());
    // The command is in the table even though the service is not. It is refused with a message
    // that names the state it could not find.
    const auto answer = host.call("get_live_snapshot", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("`host`"), std::string::npos) << answer.value;

    Host other;
    LiveHostInputs inputs = other.inputs();
    // The starter reports an error in place of a thread, which plays a system out of threads
    // without having to exhaust it.
    inputs.start_demand_owner = [](std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("no threads left"));
    };
    build_live_host(other.app, other.app.services, std::move(inputs));
    EXPECT_TRUE(log.contains("Live demand owner could not start error=\"no threads left\""));
    EXPECT_TRUE(other.app.services.live.service.held());
    // The shutdown sequence has to cope with a demand owner that was never started and must not
    // report an incomplete stop for it.
    run_shutdown_sequence(other.app, other.app.services);
    EXPECT_FALSE(log.contains("Live shutdown incomplete"));

    // Without its analysis worker the live service does not start.
    Host third;
    LiveHostInputs refused = third.inputs();
    // The same failure as for the demand owner, but in the other starter, and here it costs the
    // whole live service.
    refused.start_analysis = [](std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("no threads left"));
    };
    build_live_host(third.app, third.app.services, std::move(refused));
    EXPECT_TRUE(log.contains("Live analysis worker could not start error=\"no threads left\""));
    EXPECT_FALSE(third.app.services.live.service.held());
    EXPECT_TRUE(third.app.services.programmes.bindings.held());
}

// The voice commands get their state either way: without workers the deck's
// commands answer "unavailable" through the table, and a voice host that
// opened is stopped by the quit.
TEST(LiveHost, TheVoiceCommandStateIsPlacedAndAnOpenedVoiceHostStopsAtQuit) {
    {
        // No voice ports are given in this block. The voice state is still registered, with a null
        // host and the reason it did not open, and the deck command turns that reason into its
        // answer.
        Host host;
        build_live_host(host.app, host.app.services, host.inputs());
        const auto state = host.app.services.voice.host.get();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->host, nullptr);
        EXPECT_EQ(state->open_failure, voice::NativeVoiceError::unavailable);
        const auto answer = host.call("get_native_deck_audio_state", "{}");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("unavailable"));
        run_shutdown_sequence(host.app, host.app.services);
    }
    {
        Host host;
        voice::testing::TestPorts workers;
        LiveHostInputs inputs = host.inputs();
        // With ports supplied the voice host opens. The test ports do not use the folder they are
        // handed, so the folder is checked through the host below.
        inputs.voice_ports = [&workers](const std::filesystem::path&) { return workers.ports(); };
        build_live_host(host.app, host.app.services, std::move(inputs));
        const auto state = host.app.services.voice.host.get();
        ASSERT_NE(state, nullptr);
        ASSERT_NE(state->host, nullptr);
        // The temporary folder's path may contain links, so it is resolved before the comparison.
        EXPECT_EQ(state->host->voice_folder(), std::filesystem::canonical(host.dir.path()) / "local-voice");
        EXPECT_FALSE(state->host->blocks().stop_flag->load());
        run_shutdown_sequence(host.app, host.app.services);
        // The flag is already raised when the shutdown sequence returns. The thread may take a
        // moment longer to see it and end, so the next check waits for it.
        EXPECT_TRUE(state->host->blocks().stop_flag->load());
        EXPECT_TRUE(test::eventually([&] { return state->host->thread_finished(); }));
    }
}

// The race-facts backfill's check is made before the live host runs and reads
// the live service the host registers later.
TEST(LiveHost, TheDriverInCarCheckReadsTheRegisteredLiveService) {
    Host host;
    // Made before anything is registered, so the check cannot have taken hold of a service at this
    // point. It has to look the service up each time it is called.
    const std::function<bool()> driver_in_car = driver_in_car_check(host.app.services);
    build_live_host(host.app, host.app.services, host.inputs());
    const auto state = [&] { return host.app.services.live.service.get()->published_live_snapshot().state.kind; };

    // Scripted before live observation is switched on, so the answer is already there when the
    // worker begins to read.
    host.factory->iracing->push(live::LiveReadCode::waiting_for_session);
    ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
    // The worker reads on a thread of its own, so the published state is polled and not expected
    // at once.
    ASSERT_TRUE(test::eventually([&] { return state() == live::LiveStateKind::waiting_for_session; }));
    // Waiting for a session counts as the garage, and the check then says that no driver is in the
    // car.
    EXPECT_EQ(read_car_location(host.app.services), observation::CarLocation::garage);
    EXPECT_FALSE(driver_in_car());

    live::LiveFrame on_track = live::testing::lasting_iracing_frame();
    // Gives the frame a surface reading to go by; the location read from it is on_track. Only then
    // may the check answer true, through the same function object that was made before the start.
    on_track.track_surface_missing = false;
    on_track.track_surface = 4;
    host.factory->iracing->push_frame(on_track);
    ASSERT_TRUE(
        test::eventually([&] { return read_car_location(host.app.services) == observation::CarLocation::on_track; }));
    EXPECT_TRUE(driver_in_car());
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, SwitchSelectAndReadThroughTheTable) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());

    const auto first = host.call("get_live_snapshot", "{}");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["state"], Json({{"kind", "disabled"}}));
    EXPECT_EQ(first.value["schemaVersion"], 3);

    const auto on = host.call("set_live_enabled", R"({"enabled":true})");
    ASSERT_TRUE(on.ok) << on.value;
    // Only tells that it is no longer disabled: the worker may have moved on by the time the
    // answer is written, so a particular state would depend on timing.
    EXPECT_NE(on.value["state"]["kind"], "disabled");
    // No source has been selected yet, so reads of the iRacing source show that it is the one used
    // by default.
    EXPECT_TRUE(test::eventually([&] { return host.factory->iracing->read_count() > 0; }));

    // Selecting while live observation is on must move the running worker to the other source,
    // which the read count of the LMU source confirms. Reporting the new selection alone would not
    // be enough.
    const auto moved = host.call("select_live_source", R"({"sim":"lmu"})");
    ASSERT_TRUE(moved.ok) << moved.value;
    EXPECT_EQ(moved.value["selectedSource"], "lmu");
    EXPECT_EQ(moved.value["sourceChanged"], true);
    EXPECT_TRUE(test::eventually([&] { return host.factory->lmu->read_count() > 0; }));

    const auto off = host.call("set_live_enabled", R"({"enabled":false})");
    ASSERT_TRUE(off.ok) << off.value;
    EXPECT_EQ(off.value["state"], Json({{"kind", "disabled"}}));
    // Switching off does not undo the choice of source: LMU is still selected although the state
    // is disabled again.
    EXPECT_EQ(off.value["selectedSource"], "lmu");
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, LmuOverlaySupportAdmitsAndTellsARefusedBuild) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    const auto idle = host.call("get_lmu_overlay_support", "{}");
    ASSERT_TRUE(idle.ok) << idle.value;
    // Compared as text, so the answer holds exactly these two members and in this order.
    EXPECT_EQ(idle.value.dump(), R"({"canAdmit":true,"buildRefused":false})");
    const auto other = host.call("get_lmu_overlay_support", "{}", "divuved-overlay-scene");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, Json("permissionDenied"));

    // The same refusal of iRacing is not the game's build.
    host.factory->iracing->push(live::LiveReadResult{
        live::LiveReadCode::unsupported_build, live::LiveReadError::of(live::LiveReadErrorKind::unsupported_build, 7),
        std::nullopt});
    ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
    // Waits until the refusal has reached the published state. Asked earlier, buildRefused would
    // be false merely because nothing had been read yet.
    ASSERT_TRUE(test::eventually([&] { return host.call("get_live_snapshot", "{}").value["state"]["kind"] == "error"; }));
    EXPECT_EQ(host.call("get_lmu_overlay_support", "{}").value["buildRefused"], false);

    host.factory->lmu->push(live::LiveReadResult{
        live::LiveReadCode::unsupported_build, live::LiveReadError::of(live::LiveReadErrorKind::unsupported_build, 7),
        std::nullopt});
    ASSERT_TRUE(host.call("select_live_source", R"({"sim":"lmu"})").ok);
    // The switch to LMU and its first read happen on the worker, so the answer is polled. The
    // scripted refusal is the same as for iRacing, yet only this one sets buildRefused, while
    // canAdmit stays true.
    EXPECT_TRUE(test::eventually([&] {
        const auto support = host.call("get_lmu_overlay_support", "{}");
        return support.ok && support.value == Json({{"canAdmit", true}, {"buildRefused", true}});
    }));
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, CompetitionIsNullWithoutAnActiveLiveState) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    const auto idle = host.call("get_live_competition", "{}");
    ASSERT_TRUE(idle.ok) << idle.value;
    // Having no competition is an answer and not a failure: the call is ok and its value is null.
    EXPECT_TRUE(idle.value.is_null());
    ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
    // Waits for a real read, so the null below comes from a running worker with no active state
    // and not from one that has yet to begin.
    EXPECT_TRUE(test::eventually([&] { return host.factory->iracing->read_count() > 0; }));
    const auto waiting = host.call("get_live_competition", "{}");
    ASSERT_TRUE(waiting.ok) << waiting.value;
    EXPECT_TRUE(waiting.value.is_null());
    run_shutdown_sequence(host.app, host.app.services);
}

std::string strategy_args(const strategy::StrategyPolicy& policy) {
    return Json{{"policy", strategy::strategy_policy_json(policy)}}.dump();
}

TEST(LiveCommandRows, StrategyAdmitsTheMainWindowAValidPolicyAndOneComputationAtATime) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    const auto policy = strategy::testing::valid_strategy_policy();

    const auto idle = host.call("get_live_strategy", strategy_args(policy));
    // Without a live source the command still answers ok. It says unknown with the reason noSource
    // and a null plan, and repeats the policy it was given with its revision and digest.
    ASSERT_TRUE(idle.ok) << idle.value;
    EXPECT_EQ(idle.value["reason"], "noSource");
    EXPECT_EQ(idle.value["state"], "unknown");
    EXPECT_TRUE(idle.value["plan"].is_null());
    EXPECT_EQ(idle.value["policyRevision"], 1);
    EXPECT_EQ(idle.value["appliedPolicy"], strategy::strategy_policy_json(policy));
    // The expected digest is computed here over the policy's written form, so the form that is
    // hashed and the one the command hashes have to agree.
    EXPECT_EQ(idle.value["policyDigest"], core::sha256_hex(strategy::write_strategy_policy(policy)));
    EXPECT_EQ(idle.value["recommendation"], "unavailable");

    EXPECT_EQ(host.call("get_live_strategy", strategy_args(policy), "divuved-overlay-scene").value,
              Json("permissionDenied"));
    // Each edit spoils one rule: the schema version 2, the revision 0, and a consumption taken
    // from four eligible laps. The policies can still be decoded, so they are refused as
    // sourceError and not as a bad argument.
    for (const auto& edit : std::vector<std::function<void(strategy::StrategyPolicy&)>>{
             [](strategy::StrategyPolicy& p) { p.schema_version = 2; },
             [](strategy::StrategyPolicy& p) { p.revision = 0; },
             [](strategy::StrategyPolicy& p) { p.consumption = strategy::ConsumptionNativeEligibleLast{4}; },
         }) {
        // A fresh copy for each case, so the faults do not add up and every refusal is due to its
        // own edit.
        auto bad = policy;
        edit(bad);
        const auto refused = host.call("get_live_strategy", strategy_args(bad));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, Json("sourceError"));
    }
    // Here the policy cannot even be decoded, for lack of its other fields. The refusal is then a
    // message naming the argument, unlike the bare sourceError above.
    const auto undecodable = host.call("get_live_strategy", R"({"policy":{"schemaVersion":1}})");
    EXPECT_FALSE(undecodable.ok);
    EXPECT_NE(undecodable.value.get<std::string>().find("`policy`"), std::string::npos) << undecodable.value;

    {
        // The test takes the permit itself in place of a computation under way. It is given back
        // when the block ends, and the call after the block depends on that.
        auto held = host.app.services.live.service.get()->try_take_owner_permit();
        ASSERT_TRUE(held);
        EXPECT_EQ(host.call("get_live_strategy", strategy_args(policy)).value, Json("ownerBusy"));
    }
    EXPECT_TRUE(host.call("get_live_strategy", strategy_args(policy)).ok);  // the permit came back
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, RefusalsAreBareStrings) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    for (const char* command : {"set_live_enabled", "select_live_source", "get_live_snapshot", "get_lmu_overlay_support",
                                "get_live_competition"}) {
        SCOPED_TRACE(command);
        // The arguments serve every command in the list, so the one thing wrong with each call is
        // its window.
        const auto refused = host.call(command, R"({"enabled":true,"sim":"lmu"})", "divuved-overlay-scene");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, Json("permissionDenied"));
    }
    // One of the refused calls asked to switch live observation on. That no worker exists shows
    // the refusal came before any effect.
    EXPECT_FALSE((*host.app.services.live.service.get()->runtime().lock())->has_worker());

    // From here on the window is the admitted one and the argument is at fault, so the refusal is
    // a sentence naming the argument.
    const auto bad_sim = host.call("select_live_source", R"({"sim":"other"})");
    EXPECT_FALSE(bad_sim.ok);
    EXPECT_NE(bad_sim.value.get<std::string>().find("invalid argument `sim` of command `select_live_source`"),
              std::string::npos)
        << bad_sim.value;
    const auto no_flag = host.call("set_live_enabled", "{}");
    EXPECT_FALSE(no_flag.ok);
    EXPECT_NE(no_flag.value.get<std::string>().find("`enabled`"), std::string::npos) << no_flag.value;
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, AnalysisReadsWithoutALiveSessionAnswerEmptyAndShareOnePermit) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    const auto blocks = host.call("get_live_analysis_blocks", "{}");
    ASSERT_TRUE(blocks.ok) << blocks.value;
    EXPECT_EQ(blocks.value["active"], false);
    // Even with nothing live the lap_compare block is in the list, with an empty array of
    // references, so a reader finds the same shape in both cases.
    EXPECT_EQ(blocks.value["blocks"][0]["blockType"], "lap_compare");
    EXPECT_EQ(blocks.value["blocks"][0]["refs"], Json::array());

    const auto population = host.call("get_live_observed_population", "{}");
    ASSERT_TRUE(population.ok) << population.value;
    EXPECT_EQ(population.value["state"], "empty");
    EXPECT_EQ(population.value["reason"], "insufficientObservations");
    EXPECT_EQ(population.value["observations"], Json::array());

    const auto scoring = host.call("get_live_scoring_spatial_window", "{}");
    ASSERT_TRUE(scoring.ok) << scoring.value;
    EXPECT_EQ(scoring.value["state"], "empty");
    EXPECT_EQ(scoring.value["reason"], "inactive");
    // These members are present as null and not left out, but the comparison with null alone would
    // not tell a reader which of them to expect, so each key is named on failure.
    for (const char* key : {"adapter", "coherence", "nativeContinuity", "observedCadence"}) {
        EXPECT_EQ(scoring.value[key], Json(nullptr)) << key;
    }
    EXPECT_EQ(scoring.value["freshness"], Json::parse(R"({"availability":"unavailable"})"));
    EXPECT_EQ(scoring.value["points"], Json::array());

    auto service = host.app.services.live.service.get();
    {
        // One permit serves all three reads, so holding it once makes each of them answer
        // ownerBusy.
        auto held = service->try_take_owner_permit();
        ASSERT_TRUE(held);
        for (const char* command :
             {"get_live_analysis_blocks", "get_live_observed_population", "get_live_scoring_spatial_window"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(host.call(command, "{}").value, Json("ownerBusy"));
            // The permit is still held here, yet the answer is permissionDenied: the window is
            // checked before the permit is asked for.
            EXPECT_EQ(host.call(command, "{}", "divuved-overlay-scene").value, Json("permissionDenied"));
        }
    }
    EXPECT_TRUE(host.call("get_live_analysis_blocks", "{}").ok);
    run_shutdown_sequence(host.app, host.app.services);
}

TEST(LiveCommandRows, ObjectiveCommandsCheckTheirCallerArgumentsAndRevision) {
    Host host;
    build_live_host(host.app, host.app.services, host.inputs());
    const auto read = host.call("get_live_objective", "{}");
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_EQ(read.value["active"], false);
    EXPECT_EQ(read.value["reason"], "inactive");
    EXPECT_EQ(read.value["model"], nullptr);
    EXPECT_EQ(host.call("get_live_objective", "{}", "divuved-overlay-scene").value, Json("permissionDenied"));
    {
        // Whoever holds the live runtime (a demand pass, a start) does not hide the published status.
        auto runtime = host.app.services.live.service.get()->runtime().lock();
        // The revision read here is 0, the starting point for the revision checks below.
        const auto held = host.call("get_live_objective", "{}");
        ASSERT_TRUE(held.ok) << held.value;
        EXPECT_EQ(held.value["objectiveRevision"], 0);
    }

    // No account is signed in here: its epoch reads 0, which no objective is set under.
    const std::string set = R"({"request":{"expectedAccountEpoch":0,"expectedObjectiveRevision":0,)"
                            R"("reference":{"kind":"live","sim":"iracing","generation":1,"contextRevision":1,)"
                            R"("snapshotRevision":2},"inputDigest":")" +
                            std::string(64, 'a') +
                            R"(","startFraction":0.1,"endFraction":0.9,"maxDeltaSeconds":0.5,)"
                            R"("requiredObservations":3,"population":"observedComplete",)"
                            R"("compatibilityPolicy":"canonicalExact"}})";
    // The request is complete, with a digest of 64 hex digits, so it gets past decoding and is
    // refused for its account epoch. The shorter request after it fails earlier, with a message
    // about the argument.
    EXPECT_EQ(host.call("set_live_objective", set).value, Json("scopeChanged"));
    const auto bad = host.call("set_live_objective", R"({"request":{"expectedAccountEpoch":0}})");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("`request`"), std::string::npos) << bad.value;

    // Clearing is accepted under epoch 0, unlike setting. It raises the revision from 0 to 1 even
    // though no objective was set.
    const auto cleared =
        host.call("clear_live_objective", R"({"request":{"expectedAccountEpoch":0,"expectedObjectiveRevision":0}})");
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(cleared.value["objectiveRevision"], 1);
    // The same request again. It still expects revision 0 while the clear above has made it 1, so
    // it is refused and a caller with an old view cannot clear twice.
    EXPECT_EQ(host.call("clear_live_objective", R"({"request":{"expectedAccountEpoch":0,"expectedObjectiveRevision":0}})")
                  .value,
              Json("revisionChanged"));

    auto objective = host.app.services.live.objective_host.get();
    // Admission is taken by hand to play a command under way. It has no scope to end it, so it
    // must be released explicitly, or the read after it would be busy too.
    ASSERT_TRUE(objective->try_admit());
    EXPECT_EQ(host.call("get_live_objective", "{}").value, Json("busy"));
    objective->release_admission();
    EXPECT_TRUE(host.call("get_live_objective", "{}").ok);
    run_shutdown_sequence(host.app, host.app.services);

    // Without a live host there is nothing to judge.
    FakeShell bare;
    // The bare shell never went through build_live_host. This command answers inactive then, where
    // get_live_snapshot without a service gives a message naming the state it lacks.
    EXPECT_EQ(dispatch_and_wait(bare, "get_live_objective", "main", "{}").value, Json("inactive"));
}

}  // namespace
}  // namespace zv::app
