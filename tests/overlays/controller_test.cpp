// The overlay controller's requests, fences and published status, and the
// runtime status record with its counters.

#include "overlays/controller/controller.hpp"

#include "overlays/controller/app_host.hpp"
#include "overlays/bridge/bridge.hpp"
#include "overlays/editor/editor_draft.hpp"
#include "readout/lock.hpp"
#include "overlays/controller/runtime_status.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;

// A bridge state as the mailbox holds it: only that one is there matters here.
std::shared_ptr<const BridgeState> some_bridge_state() { return std::make_shared<const BridgeState>(); }

// The statuses the controller thread publishes, awaited (bounded) by the test.
class StatusLog {
public:
    // The returned function keeps a pointer to this log, so the log must outlive its use by the
    // controller: either it is declared before the controller or the controller is stopped first.
    StatusListener listener() {
        return [this](const OverlayRuntimeStatus& status) {
            {
                const std::scoped_lock lock(mutex_);
                seen_.push_back(status);
            }
            // Notifying after the lock is released lets the woken test take the mutex at once
            // instead of blocking on it.
            changed_.notify_all();
        };
    }
    // Looks at the newest status alone, so a state that was already replaced by another one is not
    // found. The tests therefore make one change and wait for its result before making the next.
    // Returns true immediately if the state is already there, and false after five seconds.
    bool await_state(OverlayRuntimeState state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return !seen_.empty() && seen_.back().state == state; });
    }
    // Returns a copy made under the lock, which the caller can read while the controller's thread
    // keeps adding to the original.
    std::vector<OverlayRuntimeStatus> seen() {
        const std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OverlayRuntimeStatus> seen_;
};

// Starts with empty parts, so no scene window and no observer are supplied. That is enough here,
// because these tests stop at the flags, the mailbox and the published status.
std::shared_ptr<OverlayController> start_controller() {
    auto controller = OverlayController::start({});
    EXPECT_TRUE(controller.has_value());
    return *controller;
}

TEST(DeliveryFence, SafetyThenTheBridgesCheckThenTheDeliveryGeneration) {
    auto flags = std::make_shared<ControllerFlags>();
    flags->armed = true;
    flags->generation = 4;
    flags->delivery_generation = 9;
    // Each call builds a fence for the fixed pair 4 and 9 over the shared flags. Changing the
    // flags afterwards therefore plays the part of something happening after the work was
    // prepared.
    const auto fence = [&](std::shared_ptr<const DeliveryCheck> check = nullptr) {
        return DeliveryFence(flags, 4, 9, std::move(check));
    };
    EXPECT_EQ(fence().check().verdict, FenceVerdict::Current);
    EXPECT_TRUE(fence().quick_check());

    flags->delivery_generation = 10;
    EXPECT_EQ(fence().check().verdict, FenceVerdict::Superseded);
    EXPECT_EQ(fence().check().name, "delivery");
    EXPECT_TRUE(fence().quick_check()) << "a newer bridge state does not stop a queued script";
    flags->delivery_generation = 9;

    // The bridge's check decides after safety, under its own name.
    auto lease = std::make_shared<const DeliveryCheck>([] { return FenceAnswer{FenceVerdict::Superseded, "semanticLease"}; });
    EXPECT_EQ(fence(lease).check().name, "semanticLease");
    EXPECT_TRUE(fence(lease).quick_check());
    auto account = std::make_shared<const DeliveryCheck>([] { return FenceAnswer{FenceVerdict::RefusedForSafety, "account"}; });
    EXPECT_EQ(fence(account).check().name, "account");
    EXPECT_FALSE(fence(account).quick_check());

    struct Case {
        const char* what;
        void (*spoil)(ControllerFlags&);
    };
    const Case unsafe[] = {
        {"not armed", [](ControllerFlags& f) { f.armed = false; }},
        {"editor paused", [](ControllerFlags& f) { f.editor_paused = true; }},
        {"stopped", [](ControllerFlags& f) { f.stopped = true; }},
        // A hide and a fast re-arm since the work was prepared: the quick check refuses too.
        {"newer generation", [](ControllerFlags& f) { f.generation = 6; }},
    };
    for (const Case& c : unsafe) {
        ControllerFlags& f = *flags;
        // All four flags are restored before each case, so exactly one of them is wrong when the
        // fence is asked.
        f.armed = true;
        f.editor_paused = false;
        f.stopped = false;
        f.generation = 4;
        c.spoil(f);
        // The lease check would answer semanticLease if it were reached. Getting the name safety
        // instead proves that the flags are examined before the bridge's check.
        EXPECT_EQ(fence(lease).check().verdict, FenceVerdict::RefusedForSafety) << c.what;
        EXPECT_EQ(fence(lease).check().name, "safety") << c.what;
        EXPECT_FALSE(fence().quick_check()) << c.what;
        EXPECT_FALSE(fence(lease).quick_check()) << c.what;
    }
}

TEST(OverlayController, ArmDisarmAndTheLiveRestartResume) {
    test::LogCapture log;
    auto controller = start_controller();
    const ControllerFlags& flags = *controller->flags();

    EXPECT_EQ(controller->arm(), ArmOutcome::Armed);
    EXPECT_EQ(controller->arm(), ArmOutcome::Armed);
    // Arming while armed succeeds again, and two calls leave the generation at 2. The second is
    // the one logged with was_armed=true.
    EXPECT_EQ(flags.generation.load(), 2u);
    EXPECT_TRUE(log.contains("overlay controller armed caller="));
    EXPECT_EQ(log.count("was_armed=true"), 1u);

    // Hidden until live restarts, then an explicit hide: the resume is cancelled.
    controller->disarm(true);
    EXPECT_TRUE(flags.resume_on_live_start.load());
    EXPECT_FALSE(flags.hidden_by_request.load());
    // The controller is already unarmed here, but the call still matters: it withdraws the pending
    // resume, so the live restart that follows leaves the overlay hidden.
    controller->disarm(false);
    EXPECT_FALSE(flags.resume_on_live_start.load());
    EXPECT_TRUE(log.contains("overlay hide requested while not armed"));
    controller->rearm_after_live_restart();
    EXPECT_FALSE(flags.armed.load());
    EXPECT_TRUE(log.contains("Live started; no overlay arm to resume"));

    // A hide until live restarts while not armed makes no resume pending.
    controller->disarm(true);
    EXPECT_FALSE(flags.resume_on_live_start.load());

    // Live starts twice after one hide: the first re-arms, the second only logs.
    controller->arm();
    controller->disarm(true);
    controller->rearm_after_live_restart();
    EXPECT_TRUE(flags.armed.load());
    EXPECT_TRUE(log.contains("overlay controller re-arming after Live restarted"));
    // The resume is used up by the first restart. An unchanged generation shows that the second
    // call did not arm again, which would have refused work already prepared under the current
    // generation.
    const auto generation = flags.generation.load();
    controller->rearm_after_live_restart();
    EXPECT_EQ(flags.generation.load(), generation);
    EXPECT_EQ(log.count("Live started; no overlay arm to resume"), 2u);

    // Every disarm empties the mailbox and zeroes the recorded outcome.
    {
        // The guard ends with the block, so the mailbox is free again when disarm needs to empty
        // it. Both the state and its check must go, or a later arm could find a state from before
        // the hide.
        auto mailbox = controller->mailbox().lock();
        mailbox->bridge_state = some_bridge_state();
        mailbox->delivery_check = std::make_shared<const DeliveryCheck>([] { return FenceAnswer{}; });
    }
    controller->disarm(false);
    EXPECT_EQ(controller->mailbox().lock()->bridge_state, nullptr);
    EXPECT_EQ(controller->mailbox().lock()->delivery_check, nullptr);
    EXPECT_EQ(controller->recorded_outcome(), DecisionCategory::None);

    // After the stop every arm is refused and the flags stay as they were.
    EXPECT_TRUE(controller->stop(2s));
    const auto stopped_generation = flags.generation.load();
    // A refused arm must leave no trace: neither armed nor the generation may change, otherwise
    // fences would see a controller that looks alive after its thread has been stopped.
    EXPECT_EQ(controller->arm(), ArmOutcome::Refused);
    EXPECT_FALSE(flags.armed.load());
    EXPECT_EQ(flags.generation.load(), stopped_generation);
    EXPECT_TRUE(log.contains("overlay arm refused: the controller is stopped"));
}

// The controller's thread ticks beside every disarm here: a tick that decided
// while armed never brings back the outcome the disarm zeroed meanwhile.
TEST(OverlayController, ADisarmBesideATickLeavesNoOutcome) {
    auto controller = start_controller();
    // Waking the thread just before the disarm makes the two overlap at a different point in each
    // round, so many rounds are needed to meet the narrow moment between a tick's decision and its
    // recording.
    for (int round = 0; round < 10000; ++round) {
        controller->arm();
        controller->mailbox().lock()->bridge_state = some_bridge_state();
        controller->wake();
        controller->disarm(false);
        // Read at once and without waiting: the outcome has to be None as soon as disarm returns,
        // even if a tick is still under way.
        ASSERT_EQ(controller->recorded_outcome(), DecisionCategory::None) << "round " << round;
    }
}

TEST(OverlayController, PublishesItsStateAsItChanges) {
    // Declared before the controller so that it is destroyed after it, since the listener points
    // into it.
    StatusLog statuses;
    auto controller = start_controller();
    controller->set_status_listener(statuses.listener());
    // The wake asks for a tick, so the initial status is published without depending on the arm
    // that follows.
    controller->wake();
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::Disabled));

    // Armed with nothing from the bridge: waiting for the simulator.
    controller->arm();
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::WaitingForSim));
    EXPECT_TRUE(controller->runtime_status().armed);
    EXPECT_EQ(controller->recorded_outcome(), DecisionCategory::NoState);

    controller->disarm(false);
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::HiddenEmergency));
    EXPECT_FALSE(controller->runtime_status().armed);

    // Armed again and hidden until live restarts: disabled, not an emergency.
    controller->arm();
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::WaitingForSim));
    controller->disarm(true);
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::Disabled));
    EXPECT_TRUE(controller->stop(2s));
}

TEST(OverlayController, ALateListenerHearsTheStatusPublishedBeforeIt) {
    auto controller = start_controller();
    controller->arm();
    ASSERT_TRUE(test::eventually([&] { return controller->runtime_status().state == OverlayRuntimeState::WaitingForSim; }));
    StatusLog statuses;
    // Setting the listener delivers the last published status before the call returns, which is
    // why the log can be read on the next line without waiting.
    controller->set_status_listener(statuses.listener());
    const auto seen = statuses.seen();
    ASSERT_FALSE(seen.empty()) << "heard at once, before anything changes";
    EXPECT_EQ(seen.front().state, OverlayRuntimeState::WaitingForSim);
    controller->disarm(false);
    ASSERT_TRUE(statuses.await_state(OverlayRuntimeState::HiddenEmergency));
    // The status log was declared after the controller and is destroyed before it, so the
    // controller has to be stopped while the log still exists.
    EXPECT_TRUE(controller->stop(2s));
}

TEST(OverlayService, StopsWithinItsDeadlineAndRequestsFollowTheService) {
    auto service = OverlayService::start({});
    ASSERT_TRUE(service);
    OverlayService& host = **service;
    apply_overlays_switch(&host, true);
    EXPECT_TRUE(host.controller().flags()->armed.load());
    // The switch has three values: true arms, false hides on request, and an empty optional leaves
    // the controller as it is, here still armed.
    apply_overlays_switch(&host, std::nullopt);
    EXPECT_TRUE(host.controller().flags()->armed.load());
    // The hide and the restart are a matching pair: the first leaves a pending resume, and the
    // second uses it to arm again.
    hide_overlays_until_live_restart(&host);
    overlay_controller_rearm_after_live_restart(&host);
    EXPECT_TRUE(host.controller().flags()->armed.load());
    apply_overlays_switch(&host, false);
    EXPECT_TRUE(host.controller().flags()->hidden_by_request.load());

    // Without a service every request does nothing.
    hide_overlays(nullptr);
    apply_overlays_switch(nullptr, true);

    host.stop(200ms);
    EXPECT_TRUE(host.stopping());
    EXPECT_TRUE(host.controller().flags()->stopped.load());
    EXPECT_FALSE(host.controller().flags()->armed.load());
}

// A hide of either kind ends the running placement edit with its own reason
// and closes the overlay windows; the re-arm after a live restart does neither.
TEST(OverlayService, AHideEndsThePlacementEditAndClosesTheWindows) {
    test::LogCapture log;
    auto service = OverlayService::start({});
    ASSERT_TRUE(service);
    OverlayService& host = **service;
    core::FakeClock clock;
    auto editor = std::make_shared<OverlayEditorHost>(clock);
    // A plain int is enough because the closer runs inside the hide call; the count is checked as
    // soon as that call returns.
    int closed = 0;
    host.set_editor_host(editor);
    host.set_window_closer([&] { ++closed; });
    // Equal values of generation and active_generation stand for a placement in progress. Ending
    // it raises generation from 1 to 2, so the active value no longer matches.
    editor->generation = 1;
    editor->active_generation = 1;
    host.controller().arm();
    hide_overlays(&host);
    EXPECT_FALSE(host.controller().flags()->armed.load());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(editor->generation.load(), 2u) << "the placement of generation 1 ended";
    EXPECT_TRUE(log.contains(std::string("overlay placement: ended by Vodeviv reason=") +
                             std::string(overlay_edit_refusal_name(OverlayEditRefusal::OverlaysHidden))));

    // Starts a second placement by making the two values equal again, now at 2. The other kind of
    // hide must end it as well and move generation to 3, logging a different reason.
    editor->active_generation = editor->generation.load();
    host.controller().arm();
    hide_overlays_until_live_restart(&host);
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(editor->generation.load(), 3u);
    EXPECT_TRUE(log.contains(std::string("overlay placement: ended by Vodeviv reason=") +
                             std::string(overlay_edit_refusal_name(OverlayEditRefusal::LiveRestarted))));
    EXPECT_TRUE(host.controller().flags()->resume_on_live_start.load());
    overlay_controller_rearm_after_live_restart(&host);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(host.controller().flags()->armed.load());
    host.stop(std::chrono::milliseconds(200));
}

TEST(NamedLock, APoisonedLockIsTakenOverAndLogged) {
    test::LogCapture log;
    core::async::Mutex<int> slot{5};
    try {
        auto guard = slot.lock();
        *guard = 6;
        // Leaving the block by an exception while the guard is held is what poisons the lock. The
        // value written before the throw, 6, stays in the slot.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(slot.poisoned());
    // Taking the lock by name recovers it in one step: the caller receives the value left behind,
    // the poison mark is cleared so that later holders see a normal lock, and the name appears in
    // the log.
    EXPECT_EQ(*readout::lock_named(slot, "overlay controller status"), 6);
    EXPECT_FALSE(slot.poisoned());
    EXPECT_TRUE(log.contains("its state is recovered and the overlays carry on lock=\"overlay controller status\""));
}

TEST(OverlayRuntimeStatus, JsonInTheFixedOrderWithNullsKept) {
    // The whole text is compared, so the order of the keys counts and an unset field must appear
    // as null instead of being left out.
    EXPECT_EQ(overlay_runtime_status_json(default_overlay_runtime_status(1234)).dump(),
              R"({"armed":false,"state":"disabled","sim":null,"windowMode":null,"sessionKind":null,)"
              R"("sceneId":null,"updatedAtMs":1234,"perf":null})");
    OverlayRuntimeStatus status;
    status.armed = true;
    status.state = OverlayRuntimeState::Visible;
    status.sim = core::SimulatorKind::lmu;
    status.window_mode = SimWindowMode::BorderlessAssumed;
    status.session_kind = readout::SceneSessionKind::Qualify;
    status.scene_id = "lmu-qualify";
    status.updated_at_ms = 7;
    // The four pairs are average then maximum, in the order overlay state, frame build, dispatch
    // and frame bytes, followed by deliveries per second and dropped frames. Distinct numbers from
    // 1 to 10 make a swapped field visible.
    status.perf = OverlayPerf{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 9, 10};
    EXPECT_EQ(overlay_runtime_status_json(status).dump(),
              R"({"armed":true,"state":"visible","sim":"lmu","windowMode":"borderlessAssumed",)"
              R"("sessionKind":"qualify","sceneId":"lmu-qualify","updatedAtMs":7,"perf":{)"
              R"("overlayStateUs":{"avg":1,"max":2},"frameBuildUs":{"avg":3,"max":4},)"
              R"("dispatchUs":{"avg":5,"max":6},"frameBytes":{"avg":7,"max":8},)"
              R"("deliveriesPerS":9,"droppedFrames":10}})");
    EXPECT_EQ(overlay_refusal_to_value(OverlayRefusal::ConfigurationDisabled), "configurationDisabled");
}

TEST(OverlayPerfCounters, TenthStepAverageAndResetInOrder) {
    OverlayPerfCounters perf;
    perf.frame_build_ns.add(100);
    perf.frame_build_ns.add(200);
    // The first sample sets the average to 100. Each later one moves it by a tenth of the
    // difference: 100 + (200 - 100) / 10 = 110, then 110 + (0 - 110) / 10 = 99. The maximum stays
    // at 200, since a smaller sample never lowers it.
    EXPECT_EQ(perf.frame_build_ns.pair(), (PerfPair{110, 200}));
    perf.frame_build_ns.add(0);
    EXPECT_EQ(perf.frame_build_ns.pair(), (PerfPair{99, 200}));
    EXPECT_EQ(perf.frame_build_ns.count(), 3u);
    perf.delivered_frames = 4;
    perf.failed_handovers = 2;
    perf.reset();
    EXPECT_EQ(perf.frame_build_ns.pair(), (PerfPair{0, 0}));
    EXPECT_EQ(perf.frame_build_ns.count(), 0u);
    EXPECT_EQ(perf.delivered_frames.load() + perf.failed_handovers.load(), 0u);
    // Resetting clears the samples and the delivery counters but raises this number, which lets a
    // reader tell a reset from counters that simply have not started.
    EXPECT_EQ(perf.reset_generation.load(), 1u);
    // Rounds to the nearest microsecond, with a half going up: 1499 gives 1 and 1500 gives 2.
    EXPECT_EQ(ns_to_us(1499), 1u);
    EXPECT_EQ(ns_to_us(1500), 2u);
    // Adding 500 for the rounding would wrap at the top of the range and give 0. The largest input
    // must instead yield the plain quotient, even though its remainder of 615 would otherwise
    // round up.
    EXPECT_EQ(ns_to_us(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max() / 1000);
}

}  // namespace
}  // namespace zv::overlays
