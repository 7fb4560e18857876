/*
 * Drives input routes end to end on scripted devices: a test plugs in a device, registers a
 * listening or detection route, sends presses, and reads what the route's channel received.
 * Registration starts one reader thread, shared by the routes of a registrar, and the thread ends
 * when no route is left. Because that thread delivers events on its own time, the tests wait on a
 * channel before they check what did or did not arrive. Further tests cover the raw input table
 * the reader borrows from, the evdev folder source, control and device ids, and the device list.
 */
#include "devices/input_routes.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_input_devices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace zv::devices {
namespace {

using namespace std::chrono_literals;
using test_support::kButtonThumb;
using test_support::kButtonTrigger;
using test_support::kKeyF1;
using test_support::ScriptedInputDevices;

// A device id is the prefix and 64 lowercase hex digits, the form has_digest_suffix accepts; the
// repeated letters just keep the two devices apart.
const std::string kWheel = "raw:" + std::string(64, 'a');
const std::string kPad = "raw:" + std::string(64, 'b');

// Gives each test its own clock, devices and registrar. The registrar is built from the other two
// members, so it has to stay declared after them.
class InputRoutes : public ::testing::Test {
protected:
    // Time stands still until a test advances it, so deadlines, event times and the once-a-minute
    // log line can be checked exactly.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    // Shared with the registrar, whose reader thread reads from it while the test plugs in devices
    // and presses controls.
    std::shared_ptr<ScriptedInputDevices> devices = std::make_shared<ScriptedInputDevices>();
    // Declared last, so it is destroyed first, while the fixture still holds the clock and the
    // devices.
    RouteRegistrar registrar{devices, clock};

    // The events that have reached `route` so far, once `count` have.
    static std::vector<RouteEvent> await_events(RouteRegistration& route, std::size_t count) {
        // Events are gathered over several drains, since one drain may find just part of them. The
        // outcome of the wait is not reported: after 10 seconds a short list comes back, and a
        // last drain can bring more than `count`, so callers check the size before they index.
        std::vector<RouteEvent> seen;
        test::eventually([&] {
            for (auto& event : route.channel->drain(kRouteChannelCapacity)) seen.push_back(std::move(event));
            return seen.size() >= count;
        }, 10s);
        return seen;
    }
};

// Both kinds of route refuse epoch 0, and a listening route needs at least one binding. These
// refusals come before any device is looked at.
TEST_F(InputRoutes, RefusesEpochZeroAndAnEmptyList) {
    devices->plug(kWheel, {kButtonTrigger});
    // The device is present and the control exists, so the epoch is the one thing wrong with this
    // call.
    EXPECT_FALSE(registrar.register_listening_routes(0, {{kWheel, "hid:0:9:1:0", 1}}));
    EXPECT_FALSE(registrar.register_listening_routes(1, {}));
    EXPECT_FALSE(registrar.register_detection_route(0, 1));
    EXPECT_EQ(registrar.register_detection_route(0, 1).error().code, RouteFailureCode::unavailable);
    EXPECT_EQ(devices->listings(), 0);  // no reader was started
    const auto failure = registrar.register_listening_routes(1, {});
    // A result that tests false holds a failure; that has to be settled before error() is read.
    ASSERT_FALSE(failure);
    EXPECT_FALSE(failure.error().text.empty());
}

// A route hears just the controls it lists, and each event carries the route's id and epoch and
// the action of the binding that matched.
TEST_F(InputRoutes, BoundRoutesHearTheirControlsWithTheirActions) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    // The fourth field of a button's id is its place among the device's buttons, counted from one:
    // the trigger is 1, the thumb button 2.
    auto listening = registrar.register_listening_routes(7, {{kWheel, "hid:0:9:2:0", 2}});
    ASSERT_TRUE(listening);
    // In the text of a UUID the version digit follows 8 digits, a hyphen, 4 digits and a hyphen,
    // which is index 14; a random UUID has 4 there.
    EXPECT_EQ((*listening)->route_id.to_string()[14], '4');
    // A listening route stays until it is released or lost; a detection has a deadline.
    EXPECT_FALSE((*listening)->deadline);

    devices->press(kWheel, kButtonTrigger);  // not bound
    devices->press(kWheel, kButtonThumb);
    devices->release(kWheel, kButtonThumb);

    // The trigger was pressed first, so if an unbound control got through it would be heard[0] and
    // fail the control id check below.
    const auto heard = await_events(**listening, 2);
    ASSERT_EQ(heard.size(), 2u);
    for (const auto& event : heard) {
        EXPECT_EQ(event.kind, RouteEventKind::control_transition);
        EXPECT_EQ(event.route_id, (*listening)->route_id);
        EXPECT_EQ(event.epoch, 7u);
        EXPECT_EQ(event.action, 2);
        EXPECT_EQ(event.device_id, kWheel);
        EXPECT_EQ(event.control_id, "hid:0:9:2:0");
        // Equality holds because nothing advances the fake clock between the press and this line.
        EXPECT_EQ(event.at, clock->monotonic_now());
    }
    EXPECT_TRUE(heard[0].pressed);
    EXPECT_FALSE(heard[1].pressed);
}

// Follows one control through a detection: the press goes to the open detections in place of the
// bound routes, the earliest detection then holds the control, and the release ends the hold and
// is shared with the bound routes.
TEST_F(InputRoutes, ADetectionTakesTheFirstPressAndHoldsItsControlUntilReleased) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    // Both buttons are bound, so whatever this route misses was withheld by the detections and not
    // by a lack of bindings.
    auto bound = registrar.register_listening_routes(7, {{kWheel, "hid:0:9:2:0", 2}, {kWheel, "hid:0:9:1:0", 2}});
    auto first = registrar.register_detection_route(8, 0);
    auto second = registrar.register_detection_route(9, 1);
    ASSERT_TRUE(bound && first && second);
    EXPECT_EQ((*first)->deadline, clock->monotonic_now() + 10s);

    devices->press(kWheel, kButtonThumb);   // both detections hear it, the bound route does not
    devices->repeat(kWheel, kButtonThumb);  // held by the first detection: it alone hears it
    devices->release(kWheel, kButtonThumb); // the holder and every route bound to it
    devices->press(kWheel, kButtonTrigger); // no detection open any more: routed as bound

    // Four inputs give this route two events: the thumb's press and repeat are withheld, its
    // release and the trigger's press arrive.
    const auto heard = await_events(**bound, 2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].control_id, "hid:0:9:2:0");
    EXPECT_FALSE(heard[0].pressed);
    EXPECT_EQ(heard[1].control_id, "hid:0:9:1:0");
    EXPECT_TRUE(heard[1].pressed);

    // The holder sees the press as detected_control, then the repeat as a pressed transition, then
    // the release, all with the action 0 it registered with.
    const auto held = await_events(**first, 3);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].kind, RouteEventKind::detected_control);
    EXPECT_EQ(held[0].action, 0);
    EXPECT_EQ(held[0].device_id, kWheel);
    EXPECT_EQ(held[0].control_id, "hid:0:9:2:0");
    EXPECT_EQ(held[1].kind, RouteEventKind::control_transition);
    EXPECT_TRUE(held[1].pressed);
    EXPECT_EQ(held[2].kind, RouteEventKind::control_transition);
    EXPECT_FALSE(held[2].pressed);
    EXPECT_EQ(held[2].action, 0);

    // No wait is needed: the bound route already has the trigger's press, which was sent after
    // everything this detection could have heard.
    const auto other = (*second)->channel->drain(64);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].kind, RouteEventKind::detected_control);
    EXPECT_EQ(other[0].action, 1);
    EXPECT_EQ(other[0].epoch, 9u);
}

// A hold belongs to the reader and outlives the detection that began it. A route bound in the
// meantime gets the release, but no press for a control that was already down.
TEST_F(InputRoutes, AHeldControlWhoseDetectionIsGoneReachesTheBoundRoutesWithItsReleaseOnly) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    // Keeps the reader, and with it the hold, alive across the change of routes.
    auto keeper = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    // Epochs differ per registration here, and the detection is the one that takes the thumb's
    // press, as the keeper is bound to the trigger alone.
    auto detection = registrar.register_detection_route(2, 0);
    ASSERT_TRUE(keeper && detection);
    devices->press(kWheel, kButtonThumb);
    // The press must have been read before the detection is released; otherwise no hold would
    // exist and the new route might hear the press itself.
    ASSERT_EQ(await_events(**detection, 1).size(), 1u);
    // The driver's choice is bound while the control is still down.
    ASSERT_TRUE(registrar.release_input_routes(*detection));
    // Registered while the thumb button is still down, which is the case under test.
    auto bound = registrar.register_listening_routes(3, {{kWheel, "hid:0:9:2:0", kPushToTalkAction}});
    ASSERT_TRUE(bound);

    devices->repeat(kWheel, kButtonThumb);   // reaches nobody
    devices->release(kWheel, kButtonThumb);  // ends the hold
    devices->press(kWheel, kButtonThumb);    // a press of its own
    const auto heard = await_events(**bound, 2);
    ASSERT_EQ(heard.size(), 2u);
    // A released event in first place also shows that the repeat was withheld, as that would have
    // come first and as pressed.
    EXPECT_FALSE(heard[0].pressed);
    EXPECT_TRUE(heard[1].pressed);
    EXPECT_EQ(heard[1].action, kPushToTalkAction);
}

// A detection is open for less than ten seconds: a press at the deadline itself is already too
// late and is routed as bound.
TEST_F(InputRoutes, ADetectionHearsNoPressFromTenSecondsOn) {
    devices->plug(kWheel, {kButtonTrigger});
    auto bound = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    auto detection = registrar.register_detection_route(2, 0);
    ASSERT_TRUE(bound && detection);
    // Lands exactly on the deadline, the first moment at which the detection must not hear.
    clock->advance(10s);
    devices->press(kWheel, kButtonTrigger);
    const auto heard = await_events(**bound, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].kind, RouteEventKind::control_transition);
    // An open detection would have withheld this press from the bound route, so once the bound
    // route has it, an immediate drain is enough.
    EXPECT_TRUE((*detection)->channel->drain(64).empty());
}

// A push-to-talk binding takes its control away from other bindings of the same control, whereas
// ordinary bindings of one control each get the event with their own action.
TEST_F(InputRoutes, APushToTalkBindingIsHeardAloneWhileOtherBindingsAllHear) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    auto talk = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:2:0", kPushToTalkAction}});
    // Shares the thumb button with push-to-talk and the trigger with the third route, so one route
    // shows both rules.
    auto skip = registrar.register_listening_routes(2, {{kWheel, "hid:0:9:2:0", 2}, {kWheel, "hid:0:9:1:0", 2}});
    auto repeat = registrar.register_listening_routes(3, {{kWheel, "hid:0:9:1:0", 1}});
    ASSERT_TRUE(talk && skip && repeat);
    devices->press(kWheel, kButtonThumb);
    devices->press(kWheel, kButtonTrigger);
    // Two presses fan out to three events: the thumb's to push-to-talk, the trigger's to the skip
    // route with action 2 and to the repeat route with action 1.
    const auto talked = await_events(**talk, 1);
    const auto skipped = await_events(**skip, 1);
    const auto repeated = await_events(**repeat, 1);
    ASSERT_EQ(talked.size(), 1u);
    EXPECT_EQ(talked[0].control_id, "hid:0:9:2:0");
    EXPECT_EQ(talked[0].action, kPushToTalkAction);
    // The skip route's first event is the trigger's: it never heard the thumb.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].control_id, "hid:0:9:1:0");
    EXPECT_EQ(skipped[0].action, 2);
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0].action, 1);
}

// A full channel costs its own route and no other. The reader does not wait for a slow owner, so
// the route bound to the thumb button goes on working.
TEST_F(InputRoutes, AnOwnerThatDoesNotReadLosesItsRouteAtTheSixtyFifthEvent) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    auto route = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    auto reader = registrar.register_listening_routes(2, {{kWheel, "hid:0:9:2:0", 1}});
    ASSERT_TRUE(route && reader);
    // 40 presses and 40 releases make 80 events, more than the channel holds, and nobody drains
    // them.
    for (int i = 0; i < 40; ++i) {
        devices->press(kWheel, kButtonTrigger);
        devices->release(kWheel, kButtonTrigger);
    }
    // Sent last, so all 80 transitions were read once it arrives.
    devices->press(kWheel, kButtonThumb);
    EXPECT_EQ(await_events(**reader, 1).size(), 1u);
    EXPECT_TRUE((*route)->lost->load());
    // What was queued before the loss can still be drained; the events past the capacity are gone.
    EXPECT_EQ((*route)->channel->drain(1000).size(), kRouteChannelCapacity);
    EXPECT_FALSE((*reader)->lost->load());
    // The reader has to outlive the loss of one route, so a later press still arrives.
    devices->press(kWheel, kButtonThumb);
    EXPECT_EQ(await_events(**reader, 1).size(), 1u);
}

// Counts unreadable reports per device. Fifteen in a row are passed on as events, a good report
// starts the count again, and the sixteenth in a row loses the device's routes.
TEST_F(InputRoutes, GarbageIsUnreadableAndSixteenInARowLoseTheRoutes) {
    test::LogCapture log;
    devices->plug(kWheel, {kButtonTrigger});
    devices->plug(kPad, {kButtonTrigger});
    auto route = registrar.register_listening_routes(3, {{kWheel, "hid:0:9:1:0", 1}});
    auto other = registrar.register_listening_routes(4, {{kPad, "hid:0:9:1:0", 2}});
    ASSERT_TRUE(route && other);

    const std::array<std::uint8_t, 5> cut{1, 2, 3, 4, 5};  // not a whole record
    devices->send_bytes(kWheel, cut);
    // A pipe is a byte stream: let the cut record be read on its own, as a node delivers it.
    auto events = await_events(**route, 1);
    // With the cut record this makes 14 in a row, events 0 to 13, so the press below is event 14.
    for (int i = 0; i < 13; ++i) devices->send_dropped(kWheel);
    devices->press(kWheel, kButtonTrigger);  // a good report ends the run
    // Fifteen more, one short of the limit, become events 15 to 29. Without the good report in
    // between, the run would have reached 16 here and the route would be lost.
    for (int i = 0; i < 15; ++i) devices->send_dropped(kWheel);
    for (auto& event : await_events(**route, 29)) events.push_back(std::move(event));
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events[0].kind, RouteEventKind::unreadable_report);
    EXPECT_EQ(events[14].kind, RouteEventKind::control_transition);
    EXPECT_EQ(events[29].kind, RouteEventKind::unreadable_report);
    EXPECT_FALSE((*route)->lost->load());

    // Logged once a minute per route, with the reports since the last line.
    EXPECT_EQ(log.count("ignored unreadable input reports"), 1u);
    // The first report was logged at once and the next 28 were held back. After a minute the next
    // report, the 30th, is logged with those 28: count=29 total=30.
    clock->advance(60s);
    devices->send_dropped(kWheel);
    events = await_events(**route, 1);
    EXPECT_TRUE(log.contains("ignored unreadable input reports count=29 total=30"));
    ASSERT_EQ(events.size(), 1u);
    // The sixteenth in a row arrives as routes_lost instead of as one more unreadable_report,
    // hence a single event.
    EXPECT_EQ(events[0].kind, RouteEventKind::routes_lost);
    EXPECT_TRUE((*route)->lost->load());
    // Another device's routes are untouched.
    EXPECT_FALSE((*other)->lost->load());
    EXPECT_TRUE((*other)->channel->drain(64).empty());
}

// Losing a device sends device_release to the routes concerned with it and devices_changed to the
// others as well. A route bound to it is kept and works again once the device is back.
TEST_F(InputRoutes, ADeviceThatGoesAwayIsLostToItsRoutesAndEveryRouteHearsOfTheChange) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    devices->plug(kPad, {kButtonTrigger});
    auto wheel = registrar.register_listening_routes(5, {{kWheel, "hid:0:9:1:0", 1}});
    auto pad = registrar.register_listening_routes(6, {{kPad, "hid:0:9:1:0", 1}});
    auto detection = registrar.register_detection_route(7, 0);
    ASSERT_TRUE(wheel && pad && detection);
    devices->press(kWheel, kButtonThumb);  // held by the detection from now on
    // The detection is tied to the wheel just by the control it holds, so the press has to be read
    // before the wheel is unplugged.
    ASSERT_EQ(await_events(**detection, 1).size(), 1u);

    devices->unplug(kWheel);
    const auto kinds = [](const std::vector<RouteEvent>& events) {
        std::vector<RouteEventKind> out;
        for (const auto& event : events) out.push_back(event.kind);
        return out;
    };
    // The order matters: a route learns that its device is gone before it hears that the list has
    // changed.
    const std::vector lost{RouteEventKind::device_release, RouteEventKind::devices_changed};
    const auto on_wheel = await_events(**wheel, 2);
    EXPECT_EQ(kinds(on_wheel), lost);
    EXPECT_EQ(on_wheel[0].device_id, kWheel);
    EXPECT_EQ(kinds(await_events(**detection, 2)), lost);
    // The pad is still there, so its route gets the change alone.
    EXPECT_EQ(kinds(await_events(**pad, 1)), std::vector{RouteEventKind::devices_changed});

    // Back at the reader's next scan: every route hears of it, and the wheel is read again.
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    EXPECT_EQ(kinds(await_events(**pad, 1)), std::vector{RouteEventKind::devices_changed});
    // When the reader reopens the wheel is not known here, so each poll presses again; other
    // events in the same drain, such as devices_changed, are passed over.
    ASSERT_TRUE(test::eventually([&] {
        devices->press(kWheel, kButtonTrigger);
        return std::ranges::any_of((*wheel)->channel->drain(64), [](const RouteEvent& event) {
            return event.kind == RouteEventKind::control_transition;
        });
    }, 10s));
}

// Linux keeps 15 bytes of a thread's name.
bool reader_thread_running() {
    // Each entry is one thread of this process and its comm file holds the name. A thread that
    // ends between the listing and the read makes getline fail and is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "divuved-native-") return true;
    }
    return false;
}

// Routes of one registrar share a reader that starts with the first and stops with the last.
// Releasing a route twice succeeds both times and does not count against the other route.
TEST_F(InputRoutes, TheLastReleaseStopsTheReaderAndAReleaseTwiceIsNothing) {
    devices->plug(kWheel, {kButtonTrigger});
    EXPECT_FALSE(reader_thread_running());
    auto first = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    auto second = registrar.register_detection_route(2, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(devices->listings(), 1);  // one reader for both
    EXPECT_TRUE(reader_thread_running());
    EXPECT_TRUE(registrar.release_input_routes(*first));
    EXPECT_TRUE(registrar.release_input_routes(*first));
    EXPECT_TRUE((*first)->stopped.load());
    // The second route still hears after the double release, which shows that the reader kept
    // running; the released route's channel stays empty.
    devices->press(kWheel, kButtonTrigger);
    EXPECT_FALSE(await_events(**second, 1).empty());
    EXPECT_TRUE((*first)->channel->drain(64).empty());
    EXPECT_TRUE(registrar.release_input_routes(*second));
    // Checked without waiting: by the time the last release returns, the reader thread has to be
    // gone.
    EXPECT_FALSE(reader_thread_running());

    // Without a reader the next registration scans again, and an unreadable
    // source refuses it.
    devices->set_unreadable(true);
    const auto refused = registrar.register_detection_route(3, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "scripted input cannot be read");
    EXPECT_EQ(refused.error().code, RouteFailureCode::unavailable);
    devices->set_unreadable(false);
    auto again = registrar.register_detection_route(4, 1);
    ASSERT_TRUE(again);
    // One scan for the first reader, one for the refused registration and one for this route.
    EXPECT_EQ(devices->listings(), 3);
}

// A second registrar is refused as busy while the first one's reader runs, and succeeds once that
// reader has ended.
TEST_F(InputRoutes, OneReaderPerProcessAndADroppedRegistrationEndsIt) {
    devices->plug(kWheel, {kButtonTrigger});
    RouteRegistrar other(devices, clock);
    {
        auto route = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
        ASSERT_TRUE(route);
        const auto refused = other.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, RouteFailureCode::busy);
    }
    // Its owner let go of it without releasing it: the reader finds no route left and ends.
    ASSERT_TRUE(test::eventually([] { return !reader_thread_running(); }, 10s));
    // The wait above is needed: a dropped registration ends the reader some time later, unlike an
    // explicit release, and until then this call would be refused.
    auto route = other.register_listening_routes(2, {{kWheel, "hid:0:9:1:0", 1}});
    ASSERT_TRUE(route);
    devices->press(kWheel, kButtonTrigger);
    EXPECT_EQ(await_events(**route, 1).size(), 1u);
    EXPECT_TRUE(other.release_input_routes(*route));
}

// The raw input table has one holder per usage. The reader takes its usages over while it runs,
// hears no keys once a window takes the keyboard back, and on stopping leaves the window's record
// in place.
TEST_F(InputRoutes, TheReaderHearsTheUsagesItHoldsAndGivesThemBack) {
    // This table belongs to the whole process, so the test removes its own record and closes its
    // window at the end.
    auto& raw = process_raw_input();
    const auto window = raw.open_target();
    const RawInputRegistration keyboard{1, kKeyboardUsage, kRawInputBackground, window};
    ASSERT_TRUE(raw.register_usage(keyboard));
    // Taken while the window holds the keyboard, to be compared with the table after the reader
    // has stopped.
    const auto before = raw.registered();

    devices->plug(kWheel, {kButtonTrigger});
    auto route = registrar.register_listening_routes(1, {{kWheel, "key:59:normal", 1}, {kWheel, "hid:0:9:1:0", 1}});
    ASSERT_TRUE(route);
    const auto during = raw.registered();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->size(), 3u);
    // The reader's keyboard record has replaced the window's rather than joining it, so no record
    // points at the window.
    EXPECT_TRUE(std::ranges::none_of(*during, [&](const auto& record) { return record.target == window; }));
    devices->press(kWheel, kKeyF1);
    EXPECT_EQ(await_events(**route, 1).size(), 1u);

    // The window takes the keyboard back: the reader hears buttons only.
    ASSERT_TRUE(raw.register_usage(keyboard));
    devices->press(kWheel, kKeyF1);
    devices->press(kWheel, kButtonTrigger);
    const auto heard = await_events(**route, 1);
    // F1 was pressed first and is bound, yet the trigger's press is the one event: keys no longer
    // reach the reader.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].control_id, "hid:0:9:1:0");

    EXPECT_TRUE(registrar.release_input_routes(*route));
    EXPECT_EQ(raw.registered(), before);
    ASSERT_TRUE(raw.register_usage({1, kKeyboardUsage, kRawInputRemove, std::nullopt}));
    raw.close_target(window);
}

// Runs the restore on a table of its own for each case. A record that is still the reader's goes
// back to its earlier holder if that window is open and is removed otherwise; a record someone
// else has taken since is left alone.
TEST(RawInputRestore, EachUsageGoesBackToWhatHeldItOrIsRemoved) {
    constexpr std::uint32_t kSink = kRawInputBackground;
    struct Case {
        const char* name;
        bool keyboard_before;          // a window held the keyboard before the reader
        bool window_closed;            // and is gone by the time the reader stops
        bool game_pad_taken_meanwhile; // another window took the game pad while the reader ran
    };
    for (const auto& c : {Case{"nothing before", false, false, false}, Case{"keyboard given back", true, false, false},
                          Case{"its window gone", true, true, false}, Case{"game pad taken", false, false, true}}) {
        ProcessRawInput table;
        const auto window = table.open_target();
        const auto reader = table.open_target();
        const RawInputRegistration keyboard{1, kKeyboardUsage, kSink, window};
        const RawInputRegistration pad{1, kGamePadUsage, kSink | kRawInputDeviceNotices, window};
        if (c.keyboard_before) {
            ASSERT_TRUE(table.register_usage(keyboard));
        }
        // Must be read before the reader registers, as its records replace the earlier ones.
        const auto previous = *table.registered();
        const auto own = reader_registrations(reader);
        for (const auto& record : own) ASSERT_TRUE(table.register_usage(record));
        if (c.game_pad_taken_meanwhile) {
            ASSERT_TRUE(table.register_usage(pad));
        }
        // Closed after the snapshot, so `previous` still names a window that no longer exists and
        // must not be given the keyboard.
        if (c.window_closed) table.close_target(window);

        restore_raw_input_registrations(table, own, previous);
        std::vector<RawInputRegistration> expected;
        // For example, "keyboard given back" expects the one keyboard record, while "its window
        // gone" expects an empty table although the snapshot held that record.
        if (c.keyboard_before && !c.window_closed) expected.push_back(keyboard);
        if (c.game_pad_taken_meanwhile) expected.push_back(pad);
        EXPECT_EQ(table.registered(), expected) << c.name;
    }
}

// The restore has to read the table to tell whose records are in it; when that reading fails, it
// changes nothing.
TEST(RawInputRestore, ATableThatCannotBeReadIsLeftAlone) {
    ProcessRawInput table;
    const auto reader = table.open_target();
    const auto own = reader_registrations(reader);
    for (const auto& record : own) ASSERT_TRUE(table.register_usage(record));
    // More records than a reading takes.
    for (std::uint16_t usage = 1; usage <= kMaxRawInputRegistrations; ++usage) {
        ASSERT_TRUE(table.register_usage({0xff00, usage, 0, std::nullopt}));
    }
    const auto before = table.registered();
    restore_raw_input_registrations(table, own, {});
    // An empty earlier list would normally have the reader's records removed; the table must
    // instead answer just as it did before.
    EXPECT_EQ(table.registered(), before);
}

// Entries that match by name but are no input devices are passed over without an error, while a
// folder that does not exist is a failure and not an empty list.
TEST(InputRouteEvdev, NodesThatAreNotInputDevicesAreSkippedAndAMissingFolderRefuses) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("zv-evdev-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "event0") << "not a device";
    // Opening a pipe for reading blocks until a writer comes, unless it is opened non-blocking, so
    // a source that waited here would hang the test.
    ASSERT_EQ(::mkfifo((folder / "event1").c_str(), 0600), 0);
    std::filesystem::create_directories(folder / "event2");
    std::ofstream(folder / "mouse0") << "";

    const auto source = evdev_device_source(folder);
    const auto found = source->open_new({});
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    auto clock = std::make_shared<core::FakeClock>();
    // Building the source and the registrar does not fail; the missing folder shows at the first
    // registration.
    RouteRegistrar registrar(evdev_device_source(folder / "missing"), clock);
    const auto refused = registrar.register_detection_route(1, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("cannot be read"), std::string::npos);
    std::filesystem::remove_all(folder);
}

// Maps Linux event codes to control ids: keys by their scan code and prefix, buttons by their
// place in the device's own list, and anything else to no id.
TEST(InputRouteControlIds, KeysByScanCodeButtonsByTheirPlaceOnTheDevice) {
    // The place is the index plus one: 0x120 gives 1 and 0x2c0 gives 3 despite the gap between the
    // codes, while 0x122 is not listed and gives none.
    const std::vector<std::uint16_t> buttons{0x120, 0x121, 0x2c0};
    struct Case {
        std::uint16_t code;
        std::optional<std::string> id;
    };
    // Up to 88 the listed codes equal the scan code. Later ones differ: keypad Enter is 96 here
    // but scan code 28 with prefix e0, and Up is 103 but 72 with e0.
    const std::vector<Case> cases{
        {1, "key:1:normal"},    {30, "key:30:normal"},  {83, "key:83:normal"},  {87, "key:87:normal"},
        {88, "key:88:normal"},  {96, "key:28:e0"},      {103, "key:72:e0"},     {126, "key:92:e0"},
        {0x120, "hid:0:9:1:0"}, {0x2c0, "hid:0:9:3:0"}, {0x122, std::nullopt}, {0, std::nullopt},
        {200, std::nullopt},
        // Left and right Ctrl, Pause.
        {29, "key:29:normal"},  {97, "key:29:e0"},      {119, "key:29:e1"},
    };
    for (const auto& c : cases) EXPECT_EQ(control_id_of(c.code, buttons), c.id) << c.code;
}

TEST(InputRouteControlIds, TheTwoFormsOfAControlIdAndTheDigestOfADeviceId) {
    // Numbers are compared by value, so a plus sign and leading zeros pass. A key runs from 1 to
    // 254; the last two fields of a button id reach 65535.
    for (const auto* valid : {"key:29:e0", "key:29:normal", "key:69:e1", "key:254:e0", "key:+1:normal", "key:0029:normal",
                              "hid:0:9:1:0", "hid:0:9:3:0", "hid:255:9:65535:65535", "hid:+3:9:3:0"}) {
        EXPECT_TRUE(is_valid_control_id(valid)) << std::string(valid);
    }
    // Just past each limit: key 0 and 255, device field 256, button 0 and 65536. Letter case
    // counts, a field may not be empty or left over, and a number too long to store is refused.
    for (const auto* invalid : {"key:0:e0", "key:255:normal", "key:29:E0", "hid:1:8:3:0", "hid:1:9:0:0", "key:-1:normal",
                                "key:29", "key:29:e0:x", "hid:256:9:1:0", "hid:0:9:65536:0", "hid:0:9:1:65536", "",
                                "key::normal", "key:1a:normal", "key:+:normal", "hid:0:9:1:0:", "KEY:29:e0",
                                "key:99999999999999999999:e0"}) {
        EXPECT_FALSE(is_valid_control_id(invalid)) << std::string(invalid);
    }
    const std::string digest(64, 'c');
    // The whole rest after the prefix must be exactly 64 lowercase hex digits; 63, 65, capitals, a
    // g or another prefix fail.
    EXPECT_TRUE(has_digest_suffix("raw:" + digest, "raw:"));
    EXPECT_TRUE(has_digest_suffix("raw:0123456789abcdef" + std::string(48, '0'), "raw:"));
    EXPECT_FALSE(has_digest_suffix("raw:" + std::string(64, 'C'), "raw:"));
    EXPECT_FALSE(has_digest_suffix("raw:" + digest.substr(1), "raw:"));
    EXPECT_FALSE(has_digest_suffix("raw:" + digest + "c", "raw:"));
    EXPECT_FALSE(has_digest_suffix("mic:" + digest, "raw:"));
    EXPECT_FALSE(has_digest_suffix("raw:" + std::string(63, 'c') + "g", "raw:"));
}

std::string numbered_id(int n) {
    // Zero-padded to 64 hex digits, so each number gives a distinct valid digest: 65 ends in 41.
    const auto hex = fmt::format("{:064x}", n);
    return "raw:" + hex;
}

// Lists keyboards and button devices in the order they were plugged in. Other classes and ids
// without a proper digest are left out, and the list is cut at kMaxListedDevices.
TEST(InputDeviceList, KeyboardsAndControllersWithTheirLabelsAtMostSixtyFour) {
    ScriptedInputDevices devices;
    devices.plug(numbered_id(1), {}, InputDeviceClass::keyboard);
    devices.plug(numbered_id(2), {}, InputDeviceClass::other);  // a mouse
    devices.plug(numbered_id(3), {kButtonTrigger}, InputDeviceClass::buttons, 0x46d, 0xc24f);
    devices.plug("raw:not-a-digest", {}, InputDeviceClass::keyboard);
    devices.plug(numbered_id(4), {}, InputDeviceClass::keyboard);
    const auto few = list_input_devices(devices);
    ASSERT_TRUE(few);
    ASSERT_EQ(few->size(), 3u);
    EXPECT_EQ((*few)[0].stable_id, numbered_id(1));
    EXPECT_EQ((*few)[0].label, "Keyboard");
    EXPECT_EQ((*few)[0].kind, InputDeviceClass::keyboard);
    // Vendor and product are written as four capital hex digits each, so 0x46d becomes 046D.
    EXPECT_EQ((*few)[1].label, "HID controller 046D:C24F");
    EXPECT_EQ((*few)[1].kind, InputDeviceClass::buttons);
    // Two keyboards: the same label, two ids.
    EXPECT_EQ((*few)[2].label, "Keyboard");
    EXPECT_NE((*few)[2].stable_id, (*few)[0].stable_id);

    // 95 more keyboards make 98 that qualify. The three from before take the first places, and 61
    // more, 5 to 65, fill the list to 64.
    for (int n = 5; n < 100; ++n) devices.plug(numbered_id(n), {}, InputDeviceClass::keyboard);
    const auto many = list_input_devices(devices);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), kMaxListedDevices);
    EXPECT_EQ(many->back().stable_id, numbered_id(65));  // 1, 3, 4 and 5 to 65

    for (int n = 100; n <= 256; ++n) devices.plug(numbered_id(n), {}, InputDeviceClass::keyboard);
    // Too many devices refuse the list outright, where 98 were merely cut to the limit.
    EXPECT_FALSE(list_input_devices(devices));  // 258 devices
    devices.set_unreadable(true);
    EXPECT_FALSE(list_input_devices(devices));
}

}  // namespace
}  // namespace zv::devices
