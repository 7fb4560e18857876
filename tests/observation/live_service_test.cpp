/*
 * Drives the live service from outside: its commands, its shutdown, its cached status, the keys
 * built from a session, and the passes that start and stop live observation on demand. The tests
 * that need a service build a Rig, whose scripted sources can be parked inside a read to imitate a
 * worker that will not stop. The commands, the cache and the demand pass all go through one locked
 * runtime, so several tests hold or break that lock to see how callers give up. Shutting down is
 * one-way: once the service is quitting, a start is refused while a stop is still accepted.
 */
#include "observation/demand_pass.hpp"
#include "observation/live_access.hpp"
#include "observation/live_commands.hpp"
#include "observation/live_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_live_source.hpp"

namespace zv::observation {
namespace {

using namespace std::chrono_literals;
using live::LiveStateKind;
using live::SimulatorKind;
using test::eventually;
using test::LogCapture;
using test::ScriptedFactory;

// A live service over scripted sources. The short idle period and stop deadline keep the tests
// quick; a test that needs a longer stop passes its own deadline. The factory is shared with the
// service, so a test can steer a source while the worker is reading it.
struct Rig {
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
    std::shared_ptr<LiveService> service;

    explicit Rig(std::chrono::milliseconds stop_deadline = 100ms) {
        LiveServiceParts parts;
        parts.source_factory = factory;
        parts.settings.idle_period = std::chrono::microseconds(1'000);
        parts.settings.stop_deadline = stop_deadline;
        service = std::make_shared<LiveService>(std::move(parts));
    }
    // The guard is a temporary that lives until the end of the expression, so the lock is free
    // again on return. The result of lock() is dereferenced unchecked: do not call this after
    // poison().
    bool running() { return (*service->runtime().lock())->has_worker(); }
    // Parks the iRacing source inside a read, as a source stuck in a system call.
    void stick() {
        // The hold is set before the start so that the first read already parks. Enabling may
        // return before the worker gets that far, hence the wait for `holding`. A failed assertion
        // leaves only this helper; the calling test runs on.
        factory->iracing->set_hold(true);
        ASSERT_TRUE(apply_live_enabled(*service, true));
        ASSERT_TRUE(eventually([&] {
            const std::scoped_lock lock(factory->iracing->mutex);
            return factory->iracing->holding;
        }));
    }
    void poison() {
        try {
            // The guard is destroyed while the exception unwinds, which marks the lock as broken
            // for every later caller. The catch only keeps the exception from ending the test.
            auto runtime = service->runtime().lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }
    // Lets a parked read return before the members are destroyed, so that the worker can end while
    // the service goes away.
    ~Rig() { factory->iracing->set_hold(false); }
};

TEST(LiveCommands, EnableAndDisableTheWorker) {
    Rig rig;
    // Disabling a service that never ran is a success, not an error.
    auto disabled = apply_live_enabled(*rig.service, false);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->state.kind, LiveStateKind::disabled);

    auto enabled = apply_live_enabled(*rig.service, true);
    ASSERT_TRUE(enabled);
    EXPECT_NE(enabled->state.kind, LiveStateKind::disabled);
    // A restart would show as another generation, so an unchanged number below proves that the
    // worker was left alone.
    const std::uint64_t generation = enabled->generation;
    // Enabling again leaves the running worker alone.
    auto again = apply_live_enabled(*rig.service, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->generation, generation);
    EXPECT_TRUE(eventually([&] { return rig.factory->iracing->read_count() > 0; }));
    EXPECT_EQ(rig.factory->iracing->opens, 1u);

    auto stopped = apply_live_enabled(*rig.service, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state.kind, LiveStateKind::disabled);
    // The stop has finished by the time the command returns, so no waiting is needed here.
    EXPECT_FALSE(rig.running());
}

TEST(LiveCommands, SelectingAnotherSimulatorWhileOffPublishesItsDisabledStatus) {
    Rig rig;
    // Read before the selection, since the command advances this counter by exactly one even
    // though no worker runs. The published status must carry the new number.
    const std::uint64_t before = (*rig.service->runtime().lock())->demand()->current();
    auto selected = apply_live_source(*rig.service, SimulatorKind::lmu);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->state.kind, LiveStateKind::disabled);
    EXPECT_EQ(selected->selected_source, SimulatorKind::lmu);
    EXPECT_TRUE(selected->source_changed);
    EXPECT_EQ(selected->generation, before + 1);
    EXPECT_FALSE(rig.running());
}

TEST(LiveCommands, SelectingWhileRunningRestartsOnlyOnAChange) {
    Rig rig;
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    ASSERT_TRUE(eventually([&] { return rig.factory->iracing->read_count() > 0; }));
    const std::uint64_t demand = (*rig.service->runtime().lock())->demand()->current();
    auto same = apply_live_source(*rig.service, SimulatorKind::iracing);
    ASSERT_TRUE(same);
    // Choosing the simulator already selected neither advances the demand counter nor opens the
    // source a second time.
    EXPECT_EQ((*rig.service->runtime().lock())->demand()->current(), demand);
    EXPECT_EQ(rig.factory->iracing->opens, 1u);

    auto other = apply_live_source(*rig.service, SimulatorKind::lmu);
    ASSERT_TRUE(other);
    EXPECT_TRUE(rig.running());
    EXPECT_EQ(other->selected_source, SimulatorKind::lmu);
    EXPECT_TRUE(eventually([&] { return rig.factory->lmu->read_count() > 0; }));
}

TEST(LiveCommands, AStuckWorkerRefusesStartsAndSwitches) {
    Rig rig;
    rig.stick();
    // A switch must stop the old worker first. The parked read outlasts the 100 ms stop deadline,
    // so the command is refused and the selection stays as it was.
    EXPECT_EQ(apply_live_source(*rig.service, SimulatorKind::lmu),
              std::unexpected(LiveCommandError::previous_worker_still_stopping));
    EXPECT_EQ((*rig.service->runtime().lock())->selected_source(), SimulatorKind::iracing);
    EXPECT_EQ(apply_live_enabled(*rig.service, true),
              std::unexpected(LiveCommandError::previous_worker_still_stopping));

    rig.factory->iracing->set_hold(false);
    // The released worker needs a moment to end, and until then a start may still be refused, so
    // the command is repeated until it is accepted.
    EXPECT_TRUE(eventually([&] { return apply_live_enabled(*rig.service, true).has_value(); }));
    rig.stick();
    // The same parked worker gives a different error here: a disable reports its own missed
    // deadline, while starts and switches report the worker in their way.
    EXPECT_EQ(apply_live_enabled(*rig.service, false), std::unexpected(LiveCommandError::deadline_exceeded));
}

TEST(LiveCommands, QuitAndABrokenLockRefuse) {
    Rig rig;
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    // This both stops the worker and marks the service as quitting. The refusals below come from
    // that mark, as no worker is left to block anything.
    ASSERT_TRUE(rig.service->wait_live_stopped(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(apply_live_enabled(*rig.service, true), std::unexpected(LiveCommandError::source_unavailable));
    EXPECT_EQ(apply_live_source(*rig.service, SimulatorKind::lmu),
              std::unexpected(LiveCommandError::source_unavailable));
    // Asking for what already holds is accepted even while quitting.
    EXPECT_TRUE(apply_live_enabled(*rig.service, false));

    // From here on each call meets a broken lock. The commands name it as a source error, the
    // snapshot fetch has only an empty optional to give, and the wait gives false.
    rig.poison();
    EXPECT_EQ(apply_live_enabled(*rig.service, false), std::unexpected(LiveCommandError::source_error));
    EXPECT_EQ(read_live_snapshot(*rig.service), std::unexpected(LiveCommandError::source_error));
    EXPECT_EQ(rig.service->fetch_live_snapshot(), std::nullopt);
    EXPECT_FALSE(rig.service->wait_live_stopped(std::chrono::steady_clock::now() + 1s));
}

TEST(LiveShutdown, TooLittleTimeLeftLeavesTheWorkerRunning) {
    Rig rig(2000ms);
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    // A stop may take 2000 ms but only 1500 ms are left, so the call gives false and leaves the
    // worker running. The quitting mark is set all the same.
    EXPECT_FALSE(rig.service->wait_live_stopped(std::chrono::steady_clock::now() + 1500ms));
    EXPECT_TRUE(rig.running());
    EXPECT_TRUE(rig.service->quitting());
}

TEST(LiveShutdown, StopsTheWorkerAndJoinsTheDemandOwner) {
    Rig rig;
    // The thread body uses this local by reference, so it must outlive the thread. It does because
    // shutdown_live joins the owner before it returns.
    auto owner = rig.service->demand_owner();
    // The owner waits longer than any run of the suite: only the stop's wake ends it.
    ASSERT_TRUE(owner->start([&] { while (!owner->stop_requested()) owner->wait(1h); },
                             live::default_thread_starter("live-demand-owner")));
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    EXPECT_TRUE(rig.service->shutdown_live());
    EXPECT_FALSE(rig.running());
}

TEST(LiveShutdown, TheAnalysisWorkerTakesTheFramesAndStopsAfterLiveObservation) {
    Rig rig;
    auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
    ASSERT_TRUE(analysis);
    // The service gets a copy of the pointer, so the test can still ask the worker whether it
    // finished after the shutdown. Attaching comes before enabling so that the first message
    // already has somewhere to go.
    rig.service->attach_analysis(*analysis);
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    // The runtime's first context message reaches the kernel through the installed sink.
    ASSERT_TRUE(eventually([&] { return kernel::snapshot_observation(*(*analysis)->kernel()).epoch.has_value(); }));
    EXPECT_TRUE(rig.service->shutdown_live());
    // The shutdown covers the analysis worker too: it has finished by the time the call returns,
    // without a separate stop.
    EXPECT_TRUE((*analysis)->finished());
    EXPECT_FALSE(rig.running());
}

TEST(LiveShutdown, RuntimeHeldPastTheDeadlineGivesFalse) {
    Rig rig;
    auto held = rig.service->runtime().lock();
    // The wait runs on a thread of its own, so it contends for the lock with the guard held here
    // instead of taking it twice on one thread.
    std::future<bool> waited = std::async(std::launch::async, [&] {
        return rig.service->wait_live_stopped(std::chrono::steady_clock::now() + 50ms);
    });
    EXPECT_FALSE(waited.get());
    // The guard is still held: the fetch gives up with an empty result instead of blocking until
    // the lock is free.
    EXPECT_EQ(rig.service->fetch_live_snapshot(), std::nullopt);
}

TEST(LiveDemandOwner, AnAbnormalEndIsReportedAtTheJoin) {
    LiveDemandOwner owner;
    // An owner that was never started has nothing to join, so even a deadline of now succeeds.
    EXPECT_TRUE(owner.stop_and_join_thread(std::chrono::steady_clock::now()));
    LiveDemandOwner failing;
    ASSERT_TRUE(failing.start([] { throw std::runtime_error("pass failed"); },
                              live::default_thread_starter("live-demand-owner")));
    // The body ends at once, so five seconds are ample: the false comes from the exception, not
    // from the deadline.
    EXPECT_FALSE(failing.stop_and_join_thread(std::chrono::steady_clock::now() + 5s));
    LiveDemandOwner stuck;
    std::atomic<bool> release{false};
    ASSERT_TRUE(stuck.start([&] { while (!release) std::this_thread::sleep_for(1ms); },
                            live::default_thread_starter("live-demand-owner")));
    // A missed deadline gives false but does not give the thread up; a later join can still
    // succeed, as it does once the body is released.
    EXPECT_FALSE(stuck.stop_and_join_thread(std::chrono::steady_clock::now() + 20ms));
    release = true;
    // This join must come before the end of the test, because the body reads `release` by
    // reference.
    EXPECT_TRUE(stuck.stop_and_join_thread(std::chrono::steady_clock::now() + 5s));
}

// The product's body keeps the owner alive; when nothing else holds it, the
// owner dies on its own thread, which must not try to join itself.
TEST(LiveDemandOwner, ABodyHoldingTheLastReferenceEndsCleanly) {
    auto owner = std::make_shared<LiveDemandOwner>();
    const std::weak_ptr<LiveDemandOwner> watch = owner;
    std::atomic<bool> go{false};
    // The capture is a second reference to the owner, held by the owner's own thread body. After
    // the reset below it is the last one.
    ASSERT_TRUE(owner->start([held = owner, &go] { while (!go) std::this_thread::sleep_for(1ms); },
                             live::default_thread_starter("live-demand-owner")));
    owner.reset();
    go = true;
    // Waits up to about five seconds (5000 sleeps of 1 ms) for the owner to be destroyed. It
    // cannot be joined from here, since only the weak pointer is left.
    for (int i = 0; i < 5000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(LiveStatusCache, FreshEntriesServeAndAHeldRuntimeFallsBackForTheStaleAge) {
    Rig rig;
    // The test passes each instant in as an argument, so it steps through fresh and stale ages
    // without sleeping.
    LiveStatusCache cache = voice_status_cache();
    const core::MonotonicTime t0 = std::chrono::steady_clock::now();
    const SharedLiveStatus first = cached_live_snapshot(cache, rig.service.get(), t0);
    ASSERT_NE(first, nullptr);
    // Within 10 ms the runtime is not read again: the same record comes back.
    EXPECT_EQ(cached_live_snapshot(cache, rig.service.get(), t0 + 9ms), first);
    // At an age of exactly 10 ms the entry is no longer fresh, so the runtime is read again. This
    // read, not the first one, starts the stale age checked below.
    EXPECT_NE(cached_live_snapshot(cache, rig.service.get(), t0 + 10ms), first);

    {
        auto held = rig.service->runtime().lock();
        // The held lock prevents a new read, so the entry taken at t0 + 10 ms is served at an age
        // of 3990 ms.
        EXPECT_NE(cached_live_snapshot(cache, rig.service.get(), t0 + 4s), nullptr);
        // 5010 ms minus the read at 10 ms is an age of exactly 5000 ms, which is already too old.
        // Serving the entry at 4 s did not renew it.
        EXPECT_EQ(cached_live_snapshot(cache, rig.service.get(), t0 + 5010ms), nullptr);
        // The cache was emptied: nothing comes back even for an early instant.
        EXPECT_EQ(cached_live_snapshot(cache, rig.service.get(), t0 + 11ms), nullptr);
    }
    // The short cache follows the same rule with a smaller limit: an age of 499 ms still gives the
    // old record, 500 ms gives nothing.
    LiveStatusCache short_cache = short_status_cache();
    const SharedLiveStatus read = cached_live_snapshot(short_cache, rig.service.get(), t0);
    auto held = rig.service->runtime().lock();
    EXPECT_EQ(cached_live_snapshot(short_cache, rig.service.get(), t0 + 499ms), read);
    EXPECT_EQ(cached_live_snapshot(short_cache, rig.service.get(), t0 + 500ms), nullptr);
}

LiveSessionRead read_session(std::shared_ptr<LiveService> service, LiveSessionReadTiming timing) {
    auto& runtime = core::async::Runtime::shared();
    // Runs the coroutine on the shared runtime and waits for it on the test's thread, so a lock
    // held by the test stays held through all its tries.
    auto future = asio::co_spawn(runtime.executor(), read_live_session_for_programme(std::move(service), timing),
                                 asio::use_future);
    // A timeout is only recorded as a failure; get() below would then go on waiting for the
    // coroutine.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

TEST(LiveSessionForProgramme, BusyAfterTenTriesAndNoneWithoutSession) {
    LogCapture log;
    Rig rig;
    // A missing service and a service without a session give the same empty answer. Only a runtime
    // that cannot be read counts as busy.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_session(nullptr, {})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_session(rig.service, {})));
    {
        auto held = rig.service->runtime().lock();
        EXPECT_TRUE(std::holds_alternative<LiveSessionBusy>(read_session(rig.service, {})));
    }
    EXPECT_TRUE(log.contains("[programme] the live session could not be read (Live busy)"));
}

TEST(LiveSessionForProgramme, SessionKeysAndTexts) {
    live::LiveStatusDto status;
    status.generation = 12;
    status.session = live::LiveSession{};
    status.session->source_session_key = {7, std::nullopt};
    status.session->track_config = "   ";
    status.session->car = " Car ";
    auto session = live_session_of(status);
    ASSERT_TRUE(session);
    // The key is simulator, unique id and session number joined by colons, with a dash for a
    // number that is absent: {7, none} gives iracing:7:-.
    EXPECT_EQ(session->session_key, "iracing:7:-");
    // A text of nothing but spaces counts as absent, while a text with content keeps its outer
    // spaces, as the car does below.
    EXPECT_FALSE(session->track_config);
    EXPECT_EQ(session->car, " Car ");

    status.session->sim = SimulatorKind::lmu;
    status.session->source_session_key = {};
    // With no source key at all, the status generation takes its place, so the session still gets
    // a key: 12 gives lmu:generation:12.
    EXPECT_EQ(live_session_of(status)->session_key, "lmu:generation:12");
    status.session->source_session_key = {-3, 2};
    // A negative id is an ordinary value and is written as it is.
    EXPECT_EQ(live_session_of(status)->session_key, "lmu:-3:2");
}

TEST(IdentityComboKey, CanonicalPairsOnly) {
    using live::IdentityPart;
    // Builds an identity from optional keys. The second part stays unknown in each case, and the
    // accepted pairs below show that the key does not depend on it.
    const auto identity = [](std::optional<std::string> car, std::optional<std::string> track,
                             std::optional<std::string> layout) {
        const auto part = [](const std::optional<std::string>& key) {
            return key ? IdentityPart::known(*key) : IdentityPart::unknown({});
        };
        return live::SessionIdentityDto{part(car), IdentityPart::unknown({}), part(track), part(layout)};
    };
    // An iRacing pair is complete without a layout; for LMU the same gap is refused further down.
    EXPECT_EQ(identity_combo_key(identity("iracing:car:1", "iracing:track:2", std::nullopt)),
              (ComboKeys{"iracing:car:1", "iracing:track:2"}));
    // The layout loses its lmu:layout: prefix and is appended to the track, so lmu:track:b with
    // lmu:layout:c becomes lmu:track:b#layout=c.
    EXPECT_EQ(identity_combo_key(identity("lmu:car:a", "lmu:track:b", "lmu:layout:c")),
              (ComboKeys{"lmu:car:a", "lmu:track:b#layout=c"}));
    // Each entry departs from an accepted pair in one way. In order: empty layout, a # in the
    // track that would clash with the separator, two simulators mixed, no layout for LMU, a space,
    // 257 characters after the prefix, an empty car, an unknown car. Refusal means no key at all,
    // not a partial one.
    const std::vector<live::SessionIdentityDto> refused = {
        identity("lmu:car:a", "lmu:track:b", "lmu:layout:"),
        identity("lmu:car:a", "lmu:track:b#x", "lmu:layout:c"),
        identity("lmu:car:a", "iracing:track:b", "lmu:layout:c"),
        identity("lmu:car:a", "lmu:track:b", std::nullopt),
        identity("lmu:car:a", "lmu:track:b", "lmu:layout:c d"),
        identity("lmu:car:a", "lmu:track:b", "lmu:layout:" + std::string(257, 'x')),
        identity("lmu:car:", "lmu:track:b", "lmu:layout:c"),
        identity(std::nullopt, "iracing:track:2", std::nullopt),
    };
    for (const auto& id : refused) EXPECT_EQ(identity_combo_key(id), std::nullopt);
}

TEST(VoiceDeliveryKey, FourElementsWithTheSessionOrNull) {
    live::LiveStatusDto status;
    status.selected_source = SimulatorKind::lmu;
    // The key is compact JSON text, so a quote inside the message id is escaped and cannot end the
    // element early. Without a session the fourth element is null, not left out.
    EXPECT_EQ(voice_delivery_key("m\"1", status), R"(["divuved-voice-delivery-v2","m\"1","lmu",null])");
    status.session = live::LiveSession{};
    status.session->source_session_key = {5, 1};
    status.session->identity = live::SessionIdentityDto{live::IdentityPart::known("lmu:car:a"),
                                                        live::IdentityPart::unknown({}),
                                                        live::IdentityPart::unknown({}),
                                                        live::IdentityPart::unknown({})};
    // The comparison is on the exact text, so the order of the object members is part of the key:
    // car, variant, track, layout. A part made with unknown({}) is written with the reason
    // notPublished.
    EXPECT_EQ(voice_delivery_key("m", status),
              R"(["divuved-voice-delivery-v2","m","lmu",[{"uniqueId":5,"sessionNum":1},)"
              R"({"car":{"availability":"known","key":"lmu:car:a"},)"
              R"("variant":{"availability":"unknown","reason":"notPublished"},)"
              R"("track":{"availability":"unknown","reason":"notPublished"},)"
              R"("layout":{"availability":"unknown","reason":"notPublished"}}]])");
}

}  // namespace
}  // namespace zv::observation

namespace zv::observation {
namespace {

// The overlays' side as the owner sees it: hand-set inputs, and a record of
// what the owner asked, in order.
struct OverlaySide {
    bool wanted = false;
    // What the arm callback returns; a test changes it to make the arm step fail.
    OverlayArm answer = OverlayArm::Armed;
    std::optional<SimulatorKind> in_front;
    std::vector<std::string> asked;

    // The callbacks hold a pointer to this object, so it must stay in place for as long as the
    // inputs are used. In return, a field changed between two passes is seen by the next pass
    // without building the inputs again.
    DemandOwnerInputs inputs() {
        return {.overlays = {.wanted = [this] { return wanted; },
                             .arm =
                                 [this] {
                                     asked.push_back("arm");
                                     return answer;
                                 },
                             .hide_until_live_restart = [this] { asked.push_back("hide"); },
                             .rearm_after_live_restart = [this] { asked.push_back("rearm"); }},
                .foreground = [this] { return in_front; }};
    }
};

SimulatorKind selected(Rig& rig) { return (*rig.service->runtime().lock())->selected_source(); }

TEST(LiveDemandPass, StartsOnDemandAndStopsOnlyWhatItStarted) {
    LogCapture log;
    Rig rig;
    OverlaySide side;
    const DemandOwnerInputs inputs = side.inputs();
    DemandOwnerMemory memory;
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_FALSE(rig.running());

    // The flag alone is enough demand to start live, with the overlays switched off.
    rig.service->live_demand()->store(true);
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_TRUE(rig.running());
    // The memory is what later tells the owner's own run from someone else's, so the same object
    // must be passed to each pass.
    EXPECT_TRUE(memory.started_generation);
    EXPECT_TRUE(side.asked.empty()) << "a pass driven only by the demand flag never arms";
    rig.service->live_demand()->store(false);
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_FALSE(rig.running());

    // Started by someone else: left running when nobody asks for live data.
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_TRUE(rig.running());
    ASSERT_TRUE(apply_live_enabled(*rig.service, false));

    // A start that keeps failing is logged once.
    ASSERT_TRUE(rig.service->wait_live_stopped(std::chrono::steady_clock::now() + 5s));
    // The service is quitting by now, so the start fails on each pass. Two passes run, and the
    // search below must find only one log line.
    rig.service->live_demand()->store(true);
    run_demand_pass(*rig.service, inputs, memory);
    run_demand_pass(*rig.service, inputs, memory);
    const std::string text = log.text();
    const auto first = text.find("Live demand owner step failed reason=start step=Start");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Live demand owner step failed", first + 1), std::string::npos);
}

TEST(LiveDemandPass, OverlaysFollowTheSimulatorInFrontAndAreArmedOncePerDemand) {
    LogCapture log;
    Rig rig;
    OverlaySide side;
    const DemandOwnerInputs inputs = side.inputs();
    DemandOwnerMemory memory;
    // Selects the other simulator while live is off, so that the first pass has a source change to
    // make before its start.
    ASSERT_TRUE(apply_live_source(*rig.service, SimulatorKind::lmu));
    // A nonzero mark, so that the check after the pass can see it being cleared.
    rig.service->scene_sharing_mark()->store(1);

    // Overlays on, live stopped on the other simulator, iRacing in front: select, start, arm.
    side.wanted = true;
    side.in_front = SimulatorKind::iracing;
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_EQ(selected(rig), SimulatorKind::iracing);
    EXPECT_TRUE(rig.running());
    // The first two entries belong to the source change, the last two to the start that follows.
    // The later steps show the halves apart: a change alone gives hide and rearm, a start alone
    // gives rearm and arm.
    EXPECT_EQ(side.asked, (std::vector<std::string>{"hide", "rearm", "rearm", "arm"}));
    EXPECT_EQ(rig.service->scene_sharing_mark()->load(), 0) << "cleared every pass";

    // Live running on the right source, armed by the owner: nothing happens.
    side.asked.clear();
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_TRUE(side.asked.empty());

    // The owner's live restarts with a source change, and stays the owner's to stop.
    side.in_front = SimulatorKind::lmu;
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_EQ(selected(rig), SimulatorKind::lmu);
    // There is no arm this time: the overlays were armed for this demand already, and a source
    // change does not start a new demand.
    EXPECT_EQ(side.asked, (std::vector<std::string>{"hide", "rearm"}));
    side.in_front.reset();
    side.wanted = false;
    side.asked.clear();
    // With the overlays off and the demand flag unset nothing asks for live, so the owner stops
    // its own run. Stopping also clears the armed mark, which is why the next demand arms again.
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_FALSE(rig.running());
    EXPECT_EQ(side.asked, (std::vector<std::string>{"hide"}));
    EXPECT_FALSE(memory.armed_by_owner);

    // No simulator in front: no source change; wanted again, the overlays are armed anew.
    side.wanted = true;
    side.asked.clear();
    // With no simulator in front there is nothing to follow, so LMU stays selected and the
    // overlays still bring live up.
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_EQ(selected(rig), SimulatorKind::lmu);
    EXPECT_EQ(side.asked, (std::vector<std::string>{"rearm", "arm"}));

    // A refused arm is retried every pass and logged once; without an overlay service its own reason.
    memory.armed_by_owner = false;
    // Live is running on the right source, so with the armed mark cleared the arm step is the only
    // one left for the pass.
    side.answer = OverlayArm::Refused;
    run_demand_pass(*rig.service, inputs, memory);
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_EQ(log.count("Live demand owner step failed reason=arm step=Arm"), 1u);
    side.answer = OverlayArm::NoOverlayHost;
    // The failing step is the same but the reason differs, so it gets a log line of its own.
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_TRUE(log.contains("Live demand owner step failed reason=no_overlay_host step=Arm"));
}

// The driver switches live off and on after the owner started it: that run is
// the driver's, and switching the overlays off leaves it running.
TEST(LiveDemandPass, TheDriversOwnRestartIsNotStoppedWithTheOverlays) {
    Rig rig;
    OverlaySide side;
    const DemandOwnerInputs inputs = side.inputs();
    DemandOwnerMemory memory;
    side.wanted = true;
    run_demand_pass(*rig.service, inputs, memory);
    ASSERT_TRUE(rig.running());

    // No pass runs between the two commands, so the memory still describes the owner's earlier
    // start. The next pass has to find out for itself that the present run is a different one.
    ASSERT_TRUE(apply_live_enabled(*rig.service, false));
    ASSERT_TRUE(apply_live_enabled(*rig.service, true));
    side.wanted = false;
    run_demand_pass(*rig.service, inputs, memory);
    EXPECT_TRUE(rig.running());
    // The owner will not stop this run, so the test does.
    ASSERT_TRUE(apply_live_enabled(*rig.service, false));
}

}  // namespace
}  // namespace zv::observation
