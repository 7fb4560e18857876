/*
 * Drives ProgrammeButtons with scripted input devices, a fake clock and a host that records what
 * it is told. A press goes from the scripted wheel through the route registrar's reader to the
 * listening routes, and a tick then judges it. The reader works beside the test, so sync() sends a
 * marking key and waits until it shows up on a sentinel route; tests using press() and release()
 * must call start_sentinel() first. Most tests tick by hand, while a few start the thread and wait
 * for it with eventually(). Button timing follows the fake clock, which moves when a test advances
 * it.
 */
#include "programmes/program_buttons.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "support/scripted_input_devices.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::programmes {
namespace {

using namespace std::chrono_literals;
using test_support::kButtonThumb;
using test_support::kButtonTrigger;
using test_support::kKeyA;
using test_support::kKeyF1;
using test_support::ScriptedInputDevices;
using Reason = BindingsChangeReason;
using Code = BindingError::Code;

// A press of this code must arrive as the control kThird: the detection test presses it and
// expects a clash with push-to-talk, which is bound to kThird there.
constexpr std::uint16_t kButtonThird = 0x122;
// Must stay above the three bindings, which are built from it: objects at namespace scope in one
// file are initialised in the order they are defined.
const std::string kWheel = "raw:" + std::string(64, 'c');
const ControlBinding kTrigger{kWheel, "hid:0:9:1:0"};
const ControlBinding kThumb{kWheel, "hid:0:9:2:0"};
const ControlBinding kThird{kWheel, "hid:0:9:3:0"};

// The programme and voice sides as the test plays them.
class ScriptedButtonHost final : public ProgrammeButtonHost {
public:
    // Tests flip this flag while the thread begun by start() may be asking for it, hence the
    // atomic.
    bool held_button_programme_active() override { return active.load(); }
    // Every action is accepted and answered as a change, so the tests judge how often and in what
    // order this is called, through acts().
    HeldButtonOutcome held_button_act(ProgrammeButtonAction action) override {
        std::lock_guard lock(mutex);
        acted.push_back(action);
        return HeldButtonOutcome::acted_with_change;
    }
    std::vector<ControlBinding> push_to_talk_bindings() override {
        std::lock_guard lock(mutex);
        return push_to_talk;
    }
    void emit_bindings_change(BindingsChangeReason reason) override {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    }
    // Hands out a copy made under the lock, so a comparison in the test cannot see a push_back
    // from the thread halfway.
    std::vector<ProgrammeButtonAction> acts() {
        std::lock_guard lock(mutex);
        return acted;
    }
    std::vector<Reason> emitted() {
        std::lock_guard lock(mutex);
        return reasons;
    }

    std::atomic<bool> active{true};
    std::mutex mutex;
    std::vector<ProgrammeButtonAction> acted;
    // Tests assign this without taking the mutex, which works because they do so with no button
    // thread started.
    std::vector<ControlBinding> push_to_talk;
    std::vector<Reason> reasons;
};

class ProgrammeButtonsTest : public test::ScratchDirTest {
protected:
    // The wheel is plugged before the buttons exist, so that the first tick can find it. Repeat
    // starts on the trigger and skip on the thumb; the third button stays unbound, free for tests
    // to give to push-to-talk.
    void SetUp() override {
        ScratchDirTest::SetUp();
        devices->plug(kWheel, {kButtonTrigger, kButtonThumb, kButtonThird});
        state = std::make_shared<ProgrammeBindingsState>(dir_ / "program-bindings.json",
                                                         ProgramBindings{.repeat = kTrigger, .skip = kThumb});
        buttons = std::make_unique<ProgrammeButtons>(state, routes, host, hold, clock);
    }
    // The sentinel is null in tests that never start one. The buttons go before the base class
    // cleans up, because they work on a state whose file lies in dir_.
    void TearDown() override {
        if (sentinel) routes->release_input_routes(sentinel);
        buttons.reset();
        ScratchDirTest::TearDown();
    }

    // A route of the test's own bound to the marking keys (F1 to F10), so
    // the test knows when the reader has passed everything sent before.
    void start_sentinel() {
        std::vector<devices::RouteEntry> marks;
        // Ten keys are bound, but sync() uses just the last nine. The first, kKeyF1, is left for
        // tests that need a press outside that rotation.
        for (std::uint16_t key = kKeyF1; key <= kKeyF1 + 9; ++key) {
            marks.push_back({kWheel, "key:" + std::to_string(key) + ":normal", 1});
        }
        auto route = routes->register_listening_routes(1'000'000, std::move(marks));
        ASSERT_TRUE(route);
        // A failed ASSERT returns from this helper alone, so the calling test would run on with
        // the sentinel it had before.
        sentinel = *route;
    }
    // Everything the wheel sent so far has reached the routes. Each mark is
    // a key of its own (F2 to F10 in turn), so a mark left in the channel by
    // an earlier wait never passes for this one.
    void sync() {
        // With marks_ at 0 this gives kKeyF1 + 1, at 8 it gives kKeyF1 + 9, and at 9 it starts
        // again at kKeyF1 + 1.
        const auto key = static_cast<std::uint16_t>(kKeyF1 + 1 + marks_++ % 9);
        const auto wanted = "key:" + std::to_string(key) + ":normal";
        devices->press(kWheel, key);
        ASSERT_TRUE(test::eventually([&] {
            // Whatever is drained along with the wanted mark is thrown away. That costs the
            // buttons nothing, as this is the sentinel's own channel.
            for (const auto& event : sentinel->channel->drain(64)) {
                if (event.control_id == wanted) return true;
            }
            return false;
        }, 10s));
        // Let go so that the key can be pressed anew nine calls later. The release may stay in the
        // channel until a later drain.
        devices->release(kWheel, key);
    }
    // Press or release, and the next tick has seen it.
    void press(std::uint16_t code) {
        // The order matters: a tick before sync() could miss a press still on its way through the
        // reader and leave it to some later tick.
        devices->press(kWheel, code);
        sync();
        buttons->tick();
    }
    void release(std::uint16_t code) {
        devices->release(kWheel, code);
        sync();
        buttons->tick();
    }
    void advance_and_tick(std::chrono::milliseconds step) {
        clock->advance(step);
        buttons->tick();
    }
    // The view is read under the state's mutex, the one the tests also hold while replacing and
    // applying bindings. This matters once start() has a thread running.
    ListenerView view() {
        std::lock_guard lock(state->mutex());
        return buttons->view();
    }

    // Members are initialised in the order declared, so clock and devices must stand above routes,
    // which is built from both.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<ScriptedInputDevices> devices = std::make_shared<ScriptedInputDevices>();
    std::shared_ptr<devices::RouteRegistrar> routes = std::make_shared<devices::RouteRegistrar>(devices, clock);
    std::shared_ptr<ScriptedButtonHost> host = std::make_shared<ScriptedButtonHost>();
    std::shared_ptr<HoldStatusCell> hold = std::make_shared<HoldStatusCell>();
    std::shared_ptr<ProgrammeBindingsState> state;
    std::unique_ptr<ProgrammeButtons> buttons;
    std::shared_ptr<devices::RouteRegistration> sentinel;
    unsigned marks_ = 0;
};

using Actions = std::vector<ProgrammeButtonAction>;
constexpr auto kRepeat = ProgrammeButtonAction::repeat;
constexpr auto kSkip = ProgrammeButtonAction::skip;

TEST_F(ProgrammeButtonsTest, AHoldActsOnceAfterOneSecondAndNotBefore) {
    start_sentinel();
    buttons->tick();
    EXPECT_TRUE(view().listening);

    press(kButtonTrigger);
    advance_and_tick(900ms);
    // 900 ms of the one second needed reads as 0.9. Letting go before the second is full puts the
    // cell back to its default, and no action follows.
    EXPECT_EQ(hold->read(), (HoldStatusCell::Status{0.9, programme_model::HoldAction::repeat}));
    release(kButtonTrigger);
    EXPECT_TRUE(host->acts().empty());
    EXPECT_EQ(hold->read(), HoldStatusCell::Status{});

    press(kButtonTrigger);
    advance_and_tick(1000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat}));
    EXPECT_EQ(hold->read(), (HoldStatusCell::Status{1.0, programme_model::HoldAction::repeat}));
    advance_and_tick(4000ms);  // still down: nothing more
    release(kButtonTrigger);
    EXPECT_EQ(host->acts(), (Actions{kRepeat}));

    press(kButtonTrigger);  // a new hold
    advance_and_tick(1000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat, kRepeat}));
}

TEST_F(ProgrammeButtonsTest, OneControlAtATimeAndAReleaseSeenLateStillActs) {
    start_sentinel();
    buttons->tick();
    press(kButtonTrigger);
    press(kButtonThumb);  // blocked while repeat is held
    advance_and_tick(1000ms);
    advance_and_tick(2000ms);
    release(kButtonTrigger);
    // Repeat is free again here, yet the thumb was pressed while it was held and must not start
    // counting now: two more seconds still leave a single action.
    advance_and_tick(2000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat}));
    release(kButtonThumb);  // a blocked control is idle again on its release
    press(kButtonThumb);
    advance_and_tick(1000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat, kSkip}));
    release(kButtonThumb);

    // Released 1.2 s after the press, and the tick that sees it comes later.
    press(kButtonTrigger);
    // No tick runs between the press and the release, so the tick at 1.7 s finds a hold that ended
    // at 1.2 s. That is past one second, so it acts, and the status is already idle.
    clock->advance(1200ms);
    devices->release(kWheel, kButtonTrigger);
    sync();
    advance_and_tick(500ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat, kSkip, kRepeat}));
    EXPECT_EQ(hold->read(), HoldStatusCell::Status{});
}

TEST_F(ProgrammeButtonsTest, NothingIsRegisteredWithoutAProgrammeOrABinding) {
    host->active = false;
    buttons->tick();
    EXPECT_FALSE(view().listening);
    // The devices are not even listed: the question whether a programme is active comes before
    // registration.
    EXPECT_EQ(devices->listings(), 0);

    host->active = true;
    buttons->tick();
    EXPECT_TRUE(view().listening);
    {
        std::lock_guard lock(state->mutex());
        state->replace_bindings({});
        buttons->apply_bindings(state->bindings());
    }
    buttons->tick();
    EXPECT_FALSE(view().listening);
    // Still the one listing from the registration above, so the tick without a binding did not
    // look at the devices.
    EXPECT_EQ(devices->listings(), 1);

    // The programme ends while a route is held: it is released.
    {
        std::lock_guard lock(state->mutex());
        // Unlike the change above, this one is not passed to apply_bindings(): the next tick must
        // pick it up from the state by itself.
        state->replace_bindings({.repeat = kTrigger});
    }
    buttons->tick();
    EXPECT_TRUE(view().listening);
    host->active = false;
    buttons->tick();
    EXPECT_FALSE(view().listening);
}

// With nothing to listen to the thread sleeps (its wait on the clock ends far
// off: it goes in slices of an hour) until it is told: of a binding while no
// control is bound, of a programme while none is active.
TEST_F(ProgrammeButtonsTest, WithNothingToListenToTheThreadSleepsUntilItIsTold) {
    // Sleep is told from polling by the earliest deadline: at least a minute ahead is far beyond
    // the wait on the routes, which the test ends with steps of 100 ms.
    const auto rests = [&] {
        if (!clock->await_waiters(1, 10s)) return false;
        const auto until = clock->earliest_deadline();
        return until && *until - clock->monotonic_now() >= 1min;
    };
    {
        std::lock_guard lock(state->mutex());
        state->replace_bindings({});
        buttons->apply_bindings(state->bindings());
    }
    ASSERT_TRUE(buttons->start());
    EXPECT_TRUE(rests());
    {
        std::lock_guard lock(state->mutex());
        state->replace_bindings({.repeat = kTrigger});
        buttons->apply_bindings(state->bindings());
    }
    // This is what wakes the thread. It is called after the lock is let go, so a woken thread that
    // needs the mutex is not held up by the caller.
    buttons->bindings_changed();
    ASSERT_TRUE(test::eventually([&] { return view().listening; }, 10s));

    host->active = false;
    // The programme's end is seen at the end of the wait on the routes.
    ASSERT_TRUE(test::eventually([&] {
        // Advanced again on each try, since a step taken before the thread has begun its wait
        // would not end that wait.
        clock->advance(100ms);
        return !view().listening;
    }, 10s));
    // Retried because the thread may still be between dropping its routes and starting the long
    // wait. Only once it sleeps does programme_changed() prove that it wakes it.
    ASSERT_TRUE(test::eventually(rests, 10s));
    host->active = true;
    buttons->programme_changed();
    EXPECT_TRUE(test::eventually([&] { return view().listening; }, 10s));
}

TEST_F(ProgrammeButtonsTest, FailedRegistrationsBackOffOneFiveFifteenThenThirtySeconds) {
    test::LogCapture log;
    devices->set_unreadable(true);
    buttons->tick();
    EXPECT_EQ(devices->listings(), 1);
    ASSERT_TRUE(view().error);
    EXPECT_EQ(view().error->code, Code::input_unavailable);
    EXPECT_FALSE(view().listening);

    const std::vector<std::chrono::milliseconds> waits{1s, 5s, 15s, 30s, 30s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // One millisecond early there must be no new attempt, and the last millisecond brings it.
        // For i = 0 that is one listing at 999 ms and two at 1000 ms.
        advance_and_tick(waits[i] - 1ms);
        EXPECT_EQ(devices->listings(), static_cast<int>(i + 1)) << i;
        advance_and_tick(1ms);
        EXPECT_EQ(devices->listings(), static_cast<int>(i + 2)) << i;
    }
    // Six attempts have failed by now, yet the host is told and the log written once, for the
    // whole run of failures.
    EXPECT_EQ(host->emitted(), (std::vector<Reason>{Reason::input_lost}));
    EXPECT_EQ(log.count("the programme's buttons are not listened to"), 1u);

    devices->set_unreadable(false);
    // The sixth failure began another wait of 30 s, so readable devices are noticed when that wait
    // is over.
    advance_and_tick(30s);
    EXPECT_TRUE(view().listening);
    EXPECT_FALSE(view().error);
}

TEST_F(ProgrammeButtonsTest, ADeviceThatGoesAwayEndsTheHoldAndActsAgainWhenBack) {
    start_sentinel();
    buttons->tick();
    press(kButtonTrigger);
    advance_and_tick(500ms);
    devices->unplug(kWheel);
    // No mark can be sent to learn when the loss has arrived, as the sentinel listens to the same
    // wheel, so the test ticks until the hold clears.
    ASSERT_TRUE(test::eventually([&] {
        buttons->tick();
        return hold->read() == HoldStatusCell::Status{};
    }, 10s));
    advance_and_tick(2000ms);
    EXPECT_TRUE(host->acts().empty());

    devices->plug(kWheel, {kButtonTrigger, kButtonThumb, kButtonThird});
    // One press, kept by the pipe until the reader's next scan opens the
    // wheel again: pressing on while waiting would flood the sentinel's channel.
    devices->press(kWheel, kKeyF1);
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& event : sentinel->channel->drain(64)) {
            if (event.kind == devices::RouteEventKind::control_transition) return true;
        }
        return false;
    }, 10s));
    press(kButtonTrigger);
    advance_and_tick(1000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat}));
}

TEST_F(ProgrammeButtonsTest, LostRoutesAreReleasedAndRegisteredAgainAfterTheBackOff) {
    start_sentinel();
    buttons->tick();
    press(kButtonTrigger);
    devices->send_dropped(kWheel);  // the hold's state is no longer known
    sync();
    // A single drop leaves the routes alive, as the sync() above shows, but the hold is forgotten:
    // the button is still down and nothing acts after two seconds.
    advance_and_tick(2000ms);
    EXPECT_TRUE(host->acts().empty());

    for (int i = 0; i < 16; ++i) devices->send_dropped(kWheel);
    // Every route on the wheel is lost, the test's own too: wait for the
    // programme to see it, then mark with a new one.
    ASSERT_TRUE(test::eventually([&] {
        buttons->tick();
        return !view().listening;
    }, 10s));
    // Released first because start_sentinel() overwrites the pointer, and TearDown releases only
    // the registration it then holds.
    routes->release_input_routes(sentinel);
    start_sentinel();
    ASSERT_TRUE(view().error);
    EXPECT_EQ(host->emitted(), (std::vector<Reason>{Reason::input_lost}));

    advance_and_tick(1000ms);
    EXPECT_TRUE(view().listening);
    EXPECT_FALSE(view().error);
    // The trigger has been down since before the loss. A release and a new press give a hold whose
    // beginning is known.
    release(kButtonTrigger);
    press(kButtonTrigger);
    advance_and_tick(1000ms);
    EXPECT_EQ(host->acts(), (Actions{kRepeat}));
}

TEST_F(ProgrammeButtonsTest, ADetectionJudgesThePressedControl) {
    start_sentinel();
    host->push_to_talk = {kThird};
    struct Case {
        ProgrammeButtonAction action;
        std::uint16_t code;
        DetectionState state;
        std::optional<BindingError> error;
        Reason reason;
    };
    // The cases run one after another on the same state. The first detects a free key for repeat,
    // yet the third still finds the trigger bound to repeat: a detection reports a control and
    // does not save it.
    const std::vector<Case> cases{
        {kRepeat, kKeyF1, DetectionState::detected, std::nullopt, Reason::detected},
        {kRepeat, kButtonThumb, DetectionState::rejected, BindingError{Code::control_already_bound, InputRouteAction::skip},
         Reason::rejected},
        {kSkip, kButtonTrigger, DetectionState::rejected,
         BindingError{Code::control_already_bound, InputRouteAction::repeat}, Reason::rejected},
        {kRepeat, kButtonThird, DetectionState::rejected,
         BindingError{Code::control_already_bound, InputRouteAction::push_to_talk}, Reason::rejected},
        {kSkip, kKeyA, DetectionState::rejected, BindingError{Code::typing_key}, Reason::rejected},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(start_button_detection(*state, buttons.get(), c.action));
        ASSERT_EQ(view().detection->state, DetectionState::listening);
        devices->press(kWheel, c.code);
        devices->release(kWheel, c.code);
        ASSERT_TRUE(test::eventually([&] {
            buttons->tick();
            return view().detection->state != DetectionState::listening;
        }, 10s));
        // A single copy of the view's detection, so that all fields checked below belong together.
        // The control is set even when the detection is rejected.
        const auto detection = *view().detection;
        EXPECT_EQ(detection.action, c.action) << c.code;
        EXPECT_EQ(detection.state, c.state) << c.code;
        EXPECT_EQ(detection.error, c.error) << c.code;
        ASSERT_TRUE(detection.control);
        EXPECT_EQ(detection.control->device_stable_id, kWheel);
        EXPECT_EQ(host->emitted().back(), c.reason) << c.code;
    }
}

TEST_F(ProgrammeButtonsTest, ADetectionWithoutAPressExpiresAtTenSecondsAndLeavesTheViewAMinuteLater) {
    host->active = false;
    ASSERT_TRUE(start_button_detection(*state, buttons.get(), kSkip));
    advance_and_tick(9999ms);
    EXPECT_EQ(view().detection->state, DetectionState::listening);
    advance_and_tick(1ms);
    EXPECT_EQ(view().detection->state, DetectionState::expired);
    EXPECT_FALSE(view().detection->error);
    EXPECT_EQ(host->emitted(), (std::vector<Reason>{Reason::expired}));
    // The minute counts from the expiry and not from the start, so the detection leaves the view
    // 70 s after it began.
    advance_and_tick(59999ms);
    EXPECT_TRUE(view().detection);
    advance_and_tick(1ms);
    EXPECT_FALSE(view().detection);
}

TEST_F(ProgrammeButtonsTest, ADetectionWithNoInputFailsAndTheViewKeepsIt) {
    host->active = false;
    devices->set_unreadable(true);
    const auto refused = start_button_detection(*state, buttons.get(), kRepeat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::input_unavailable);
    const auto json = current_bindings_view(*state, buttons.get());
    EXPECT_EQ(json["detection"].dump(),
              R"({"action":"repeat","state":"failed","control":null,"error":{"code":"inputUnavailable"}})");
    advance_and_tick(60s);
    EXPECT_FALSE(view().detection);
}

TEST_F(ProgrammeButtonsTest, ThePushToTalkControlShadowsASlotAndCannotBeBound) {
    host->push_to_talk = {kTrigger};
    // The clash comes from the host's side after the programme's bindings were set, so no save
    // could have refused it; the view reports it on the slot concerned.
    const auto json = current_bindings_view(*state, buttons.get());
    EXPECT_EQ(json["repeat"]["shadowedBy"], "pushToTalk");
    EXPECT_TRUE(json["skip"]["shadowedBy"].is_null());

    host->push_to_talk = {kThird};
    const auto refused = save_programme_binding(*state, buttons.get(), kSkip, kThird);
    ASSERT_FALSE(refused);
    EXPECT_EQ(binding_error_json(refused.error()).dump(), R"({"code":"controlAlreadyBound","action":"pushToTalk"})");
    // The refusal comes before anything is written: the file did not exist and still does not.
    EXPECT_FALSE(std::filesystem::exists(state->path()));
}

TEST_F(ProgrammeButtonsTest, ARearmDuringTheBlockingWaitReleasesTheRoutesTaken) {
    start_sentinel();
    buttons->tick();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        buttons->wait(100ms);
        waited = true;
    });
    // Most often the waiter has the routes out by now; either way they must not come back.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(state->mutex());
        // Applying the bindings drops the routes even though nothing in them changed, and wait()
        // must not put back those it took out. The tick at the end registers new ones.
        buttons->apply_bindings(state->bindings());
    }
    EXPECT_TRUE(test::eventually([&] {
        clock->advance(100ms);
        return waited.load();
    }, 10s));
    waiter.join();
    EXPECT_FALSE(view().listening);
    buttons->tick();
    EXPECT_TRUE(view().listening);
}

TEST_F(ProgrammeButtonsTest, TheThreadEndsAtQuitAndTheHoldIsCleared) {
    ASSERT_TRUE(buttons->start());
    ASSERT_TRUE(test::eventually([&] { return view().listening; }, 10s));
    // Written straight into the cell, so quit() has something to clear without a real press. Both
    // checks follow without waiting, so the clearing must be done when quit() returns.
    hold->write({0.5, programme_model::HoldAction::repeat});
    buttons->quit();
    EXPECT_FALSE(view().listening);
    EXPECT_EQ(hold->read(), HoldStatusCell::Status{});
}

}  // namespace
}  // namespace zv::programmes
