/*
 * Checks push-to-talk from single presses up to device routes and the threads that are joined at
 * the end. The gesture tests feed made-up times into a PressGesture, whose pending press, blocked
 * flag and next id carry over from one call to the next. The listen tests judge and drain plain
 * records. The route tests plug in scripted devices, register a binding or a detection with a
 * registrar, and then wait for events to arrive.
 */
#include "voice/push_to_talk.hpp"

#include "support/eventually.hpp"
#include "support/scripted_input_devices.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using test_support::kButtonThumb;
using test_support::kButtonTrigger;
using test_support::ScriptedInputDevices;

const std::string kWheel = "raw:" + std::string(64, 'a');
const std::string kButton = "hid:0:9:1:0";

constexpr auto kStarted = PressOutcomeKind::started;
constexpr auto kCompleted = PressOutcomeKind::completed;
constexpr auto kEnded = PressOutcomeKind::ended_without_speech;
constexpr auto kNothing = PressOutcomeKind::nothing;

struct Gestures : ::testing::Test {
    // Well above the clock's zero, so a test can step back before the press, as with an offset of
    // -1s, and still have a positive time.
    core::MonotonicTime t0 = core::MonotonicTime{} + 1000s;

    // The first accepted press takes id 40 and leaves 41 as the next, which is where the ids in
    // the expected outcomes come from. Owner, device and control match what down and up send.
    PressGesture gesture(BindingMode mode) {
        PressGesture g;
        g.owner = 7;
        g.device_stable_id = kWheel;
        g.control_id = kButton;
        g.mode = mode;
        g.next_press_id = 40;
        return g;
    }
    PressOutcome down(PressGesture& g, std::chrono::nanoseconds at) { return press_event(g, 7, kWheel, kButton, true, t0 + at); }
    PressOutcome up(PressGesture& g, std::chrono::nanoseconds at) { return press_event(g, 7, kWheel, kButton, false, t0 + at); }
};

TEST_F(Gestures, AHoldLastsFromDownToUpAndMustBeHalfASecondToThirty) {
    struct Case {
        std::chrono::nanoseconds held;
        PressOutcome outcome;
    };
    // The lower bound is inclusive and the upper one exclusive: 500ms completes, one nanosecond
    // less is too short, and exactly 30s is already too long.
    for (const auto& c : {Case{400ms, {kEnded, 40, 7, PressEndReason::too_short}},
                          Case{500ms - 1ns, {kEnded, 40, 7, PressEndReason::too_short}},
                          Case{500ms, {kCompleted, 40, 7}}, Case{29s, {kCompleted, 40, 7}},
                          Case{30s, {kEnded, 40, 7, PressEndReason::held_too_long}}}) {
        auto g = gesture(BindingMode::hold);
        EXPECT_EQ(down(g, 0s), (PressOutcome{kStarted, 40, 7})) << c.held.count();
        EXPECT_EQ(g.next_press_id, 41u);
        EXPECT_EQ(up(g, c.held), c.outcome) << c.held.count();
        EXPECT_FALSE(g.pending);
    }
}

TEST_F(Gestures, RepeatsOtherControlsAndAClockGoingBackDoNotCount) {
    auto g = gesture(BindingMode::hold);
    EXPECT_EQ(down(g, 0s).kind, kStarted);
    EXPECT_EQ(down(g, 100ms).kind, kNothing);  // auto-repeat
    EXPECT_EQ(press_event(g, 8, kWheel, kButton, false, t0 + 1s).kind, kNothing);  // another owner
    EXPECT_EQ(press_event(g, 7, kWheel, "hid:0:9:2:0", false, t0 + 1s).kind, kNothing);
    // Same device id in capitals: ids are compared case by case, so this release belongs to
    // another device.
    EXPECT_EQ(press_event(g, 7, "raw:" + std::string(64, 'A'), kButton, false, t0 + 1s).kind, kNothing);
    ASSERT_TRUE(g.pending);
    // A release stamped one second before its press ends it as too short; the negative span must
    // not turn into a huge one.
    EXPECT_EQ(up(g, -1s), (PressOutcome{kEnded, 40, 7, PressEndReason::too_short}));

    // The last press id is never handed out.
    g.next_press_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(down(g, 2s).kind, kNothing);
    EXPECT_FALSE(g.pending);
}

TEST_F(Gestures, APressHeldThirtySecondsIsCutAndTheControlIsIgnoredUntilReleased) {
    auto g = gesture(BindingMode::hold);
    down(g, 0s);
    // The deadline check ends the press without a release, at exactly 30s. It also sets blocked,
    // because the control is still down and its later events must not start a new press.
    EXPECT_EQ(check_press_deadline(g, t0 + 30s - 1ns).kind, kNothing);
    EXPECT_EQ(check_press_deadline(g, t0 + 30s), (PressOutcome{kEnded, 40, 7, PressEndReason::held_too_long}));
    EXPECT_TRUE(g.blocked);
    EXPECT_EQ(check_press_deadline(g, t0 + 40s).kind, kNothing);
    EXPECT_EQ(down(g, 41s).kind, kNothing);
    EXPECT_EQ(up(g, 42s).kind, kNothing);  // no press pending; the block ends
    EXPECT_FALSE(g.blocked);
    // The ignored down at 41s used up no id, so this press gets 41, the one right after the cut
    // press.
    EXPECT_EQ(down(g, 43s), (PressOutcome{kStarted, 41, 7}));

    // A gesture made for a new configuration waits for a release too.
    auto fresh = gesture(BindingMode::hold);
    fresh.blocked = true;
    EXPECT_EQ(down(fresh, 0s).kind, kNothing);
    up(fresh, 1s);
    EXPECT_EQ(down(fresh, 2s).kind, kStarted);
}

TEST_F(Gestures, AToggleStartsOnADownAndEndsOnTheNextDown) {
    auto g = gesture(BindingMode::toggle);
    // A toggle is measured from down to down, and the releases between do not end it. The first
    // pair is 3s apart and completes; the second, from 4s to 4300ms, lasts 300ms and is too short.
    // That leaves nothing pending for finish_press.
    EXPECT_EQ(down(g, 0s).kind, kStarted);
    EXPECT_EQ(up(g, 100ms).kind, kNothing);
    EXPECT_EQ(down(g, 3s), (PressOutcome{kCompleted, 40, 7}));
    EXPECT_EQ(up(g, 3100ms).kind, kNothing);
    EXPECT_EQ(down(g, 4s).kind, kStarted);
    up(g, 4100ms);
    EXPECT_EQ(down(g, 4300ms), (PressOutcome{kEnded, 41, 7, PressEndReason::too_short}));
    EXPECT_EQ(finish_press(g, t0 + 5s).kind, kNothing);
}

TEST(PendingListens, StateByGenerationOwnerAgeAndPhase) {
    const auto t0 = core::MonotonicTime{} + 1000s;
    const PendingListen record{true, 5, t0, 9, ListenPhase::released};
    struct Case {
        PendingListen record;
        std::uint64_t generation;
        std::uint64_t owner;
        ListenPhase expected;
        core::MonotonicTime now;
        PendingListenState state;
    };
    auto inactive = record;
    inactive.active = false;
    auto unpressed = record;
    unpressed.press_time.reset();
    // A wrong generation, a wrong owner or an inactive record makes it another listen. Age counts
    // before phase: at 120s the record is expired although the phase differs too, and one
    // nanosecond earlier it is still in phase. A missing press time counts as expired, while a
    // clock that went back does not.
    const std::vector<Case> cases{
        {record, 5, 9, ListenPhase::released, t0 + 1s, PendingListenState::in_phase},
        {record, 5, 9, ListenPhase::finishing, t0 + 1s, PendingListenState::in_progress},
        {record, 6, 9, ListenPhase::released, t0 + 1s, PendingListenState::other_listen},
        {record, 5, 8, ListenPhase::released, t0 + 1s, PendingListenState::other_listen},
        {inactive, 5, 9, ListenPhase::released, t0 + 1s, PendingListenState::other_listen},
        {unpressed, 5, 9, ListenPhase::released, t0 + 1s, PendingListenState::expired},
        {record, 5, 9, ListenPhase::finishing, t0 + 120s, PendingListenState::expired},
        {record, 5, 9, ListenPhase::released, t0 + 120s - 1ns, PendingListenState::in_phase},
        {record, 5, 9, ListenPhase::released, t0 - 500s, PendingListenState::in_phase},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(pending_listen_state(c.record, c.generation, c.owner, c.expected, c.now), c.state) << i;
    }
}

TEST(PendingListens, DrainingAsksForTheReleaseAndTheCancelThePhaseNeeds) {
    struct Case {
        ListenPhase phase;
        bool active;
        std::vector<CaptureRequest> requests;
    };
    // The release is asked for only from the pressed phase and comes before the cancel. The cancel
    // carries the record's generation, 5, and needs an active record in the pressed, released or
    // finishing phase. Whatever is asked, the record ends up drained, and a drained record asks
    // for nothing more.
    const CaptureRequest released{CaptureRequestKind::released, 0};
    const CaptureRequest cancel{CaptureRequestKind::cancel, 5};
    const std::vector<Case> cases{
        {ListenPhase::pressed, true, {released, cancel}}, {ListenPhase::pressed, false, {released}},
        {ListenPhase::released, true, {cancel}},          {ListenPhase::finishing, true, {cancel}},
        {ListenPhase::finishing, false, {}},              {ListenPhase::none, true, {}},
        {ListenPhase::drained, true, {}},
    };
    for (const auto& c : cases) {
        PendingListen record{c.active, 5, std::nullopt, 9, c.phase};
        EXPECT_EQ(drain_pending_listen(record), c.requests) << static_cast<int>(c.phase);
        EXPECT_EQ(record.phase, ListenPhase::drained);
    }
}

TEST(PushToTalkBindings, TheControlIdMayHoldOneHundredAndTwentyEightBytes) {
    const auto padded = [](std::size_t size) {
        // Leading zeros keep the number and lengthen the text.
        const std::string tail = "1:normal";
        // The prefix takes 4 bytes and the tail 8, so a size of 128 means 116 zeros. Sizes below
        // 12 would wrap.
        return "key:" + std::string(size - 4 - tail.size(), '0') + tail;
    };
    EXPECT_EQ(padded(128).size(), 128u);
    EXPECT_TRUE(is_bindable({kWheel, padded(128), BindingMode::hold}));
    EXPECT_FALSE(is_bindable({kWheel, padded(129), BindingMode::hold}));
    EXPECT_TRUE(is_bindable({kWheel, "key:29:e0", BindingMode::toggle}));
    EXPECT_FALSE(is_bindable({kWheel, "key:29:E0", BindingMode::hold}));
    EXPECT_FALSE(is_bindable({"mic:" + std::string(64, 'a'), kButton, BindingMode::hold}));
}

class PushToTalkRoutes : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<ScriptedInputDevices> devices = std::make_shared<ScriptedInputDevices>();
    // Built from the two members above, so it must stay declared after them. The member called
    // devices does not hide the namespace, since a name before :: is looked up only among
    // namespaces, types and templates.
    std::shared_ptr<devices::RouteRegistrar> listener = std::make_shared<devices::RouteRegistrar>(devices, clock);

    // Gathers events over several polls, as they arrive from the listener in their own time. After
    // 10s it returns whatever came, which may be fewer than asked, so check the size before
    // indexing.
    static std::vector<devices::RouteEvent> await_events(InputRouteRegistration& routes, std::size_t count) {
        std::vector<devices::RouteEvent> seen;
        test::eventually([&] {
            for (auto& event : routes.take_events()) seen.push_back(std::move(event));
            return seen.size() >= count;
        }, 10s);
        return seen;
    }
};

TEST_F(PushToTalkRoutes, AnEmptyListAsksNothingAndTheBindingIsHeardAsPushToTalk) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    // An empty list is refused before the devices are even listed, as the zero count below shows.
    // An epoch of 0 is refused with the same error.
    const auto refused = register_input_routes(listener, 3, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NativeVoiceError::unavailable);
    EXPECT_EQ(devices->listings(), 0);
    EXPECT_EQ(register_input_routes(listener, 0, std::vector{Binding{kWheel, kButton}}).error(),
              NativeVoiceError::unavailable);

    const std::vector bindings{Binding{kWheel, kButton, BindingMode::toggle}};
    auto routes = register_input_routes(listener, 3, bindings);
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->routes()->entries.size(), 1u);
    EXPECT_EQ(routes->routes()->entries[0].action, devices::kPushToTalkAction);
    EXPECT_EQ(routes->routes()->entries[0].mode, static_cast<std::uint8_t>(BindingMode::toggle));

    // A press whose device goes away before its release: the route hears it lost.
    devices->press(kWheel, kButtonTrigger);
    devices->unplug(kWheel);
    const auto events = await_events(*routes, 2);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, devices::RouteEventKind::control_transition);
    EXPECT_TRUE(events[0].pressed);
    EXPECT_EQ(events[0].epoch, 3u);
    EXPECT_EQ(events[1].kind, devices::RouteEventKind::device_release);
    EXPECT_EQ(events[1].device_id, kWheel);

    EXPECT_TRUE(release_input_routes(*routes));
    EXPECT_TRUE(routes->routes() == nullptr);
    EXPECT_TRUE(release_input_routes(*routes));  // already released
}

TEST_F(PushToTalkRoutes, ADetectionHearsTheNextPressAndDroppingRoutesReleasesThem) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    auto detection = open_binding_detection(listener, 4);
    ASSERT_TRUE(detection);
    devices->press(kWheel, kButtonThumb);
    const auto events = await_events(*detection, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, devices::RouteEventKind::detected_control);
    EXPECT_EQ(events[0].control_id, "hid:0:9:2:0");
    EXPECT_EQ(events[0].action, devices::kPushToTalkAction);

    // Taken before the registration is moved away, so the stopped flag can be read afterwards. The
    // moved-to object dies at the end of its block, and that alone must stop the routes, without a
    // call to release_input_routes.
    const auto routes = detection->routes();
    { auto dropped = std::move(*detection); }
    EXPECT_TRUE(routes->stopped.load());
    // The listener ends on its own; the next registration starts another.
    auto again = register_input_routes(listener, 5, std::vector{Binding{kWheel, kButton}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(release_input_routes(*again));
}

TEST_F(PushToTalkRoutes, TheDeviceListNamesKeyboardsAndControllers) {
    devices->plug(kWheel, {kButtonTrigger}, devices::InputDeviceClass::buttons, 0x1234, 0xabcd);
    devices->plug("raw:" + std::string(64, 'b'), {}, devices::InputDeviceClass::keyboard);
    const auto listed = list_voice_input_devices(*listener);
    ASSERT_TRUE(listed);
    // The two numbers given to plug appear in the name as four upper-case hex digits each.
    EXPECT_EQ(*listed, (std::vector<VoiceInputDevice>{{kWheel, "HID controller 1234:ABCD", InputDeviceKind::hid_buttons},
                                                      {"raw:" + std::string(64, 'b'), "Keyboard", InputDeviceKind::keyboard}}));
    devices->set_unreadable(true);
    EXPECT_EQ(list_voice_input_devices(*listener).error(), NativeVoiceError::unavailable);
}

TEST(HostThreads, AJoinWaitsForTheEndUntilItsDeadline) {
    core::SystemClock clock;
    ThreadSlot none;
    EXPECT_TRUE(join_thread_until(none, clock, clock.monotonic_now()));

    // Past its deadline and still running: busy, at once.
    ThreadSlot running;
    std::atomic<bool> go{false};
    // The thread holds its own copy of the finished pointer but refers to go on this stack, so it
    // must be joined before the test returns. It sets finished as its last step, since that flag
    // tells the joiner that waiting is over.
    running.thread = std::thread([&go, finished = running.finished] {
        while (!go.load()) std::this_thread::sleep_for(1ms);
        finished->store(true);
    });
    // Busy leaves the thread in its slot, so the later call with a longer deadline can still join
    // it.
    EXPECT_EQ(join_thread_until(running, clock, clock.monotonic_now() - 1s).error(), NativeVoiceError::busy);
    go.store(true);
    EXPECT_TRUE(join_thread_until(running, clock, clock.monotonic_now() + 60s));
    EXPECT_FALSE(running.thread.joinable());

    ThreadSlot failing;
    // Failed is stored before finished, so a joiner that sees the end also sees the failure. The
    // thread is joined, yet the result is still an error.
    failing.thread = std::thread([failed = failing.failed, finished = failing.finished] {
        failed->store(true);
        finished->store(true);
    });
    // Already finished: joined even with the deadline past.
    ASSERT_TRUE(test::eventually([&] { return failing.finished->load(); }, 10s));
    EXPECT_EQ(join_thread_until(failing, clock, clock.monotonic_now() - 1s).error(), NativeVoiceError::unavailable);
}

}  // namespace
}  // namespace zv::voice
