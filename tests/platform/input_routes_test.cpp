/*
 * Drives a RouteRegistrar with scripted devices and a fake clock. A test plugs in devices,
 * registers a listening route for named controls or a detection route for presses of whatever
 * control, then sends input and reads what arrives in the route's channel. Reading happens apart
 * from the test's own calls, so a test first waits for expected events and only then judges that
 * something is absent. The last two tests leave the scripted devices aside: one points the evdev
 * source at a folder of odd entries, the other checks how key and button codes become control ids.
 */
#include "platform/input_routes.hpp"

#include "support/eventually.hpp"
#include "support/scripted_input_devices.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using test_support::kButtonThumb;
using test_support::kButtonTrigger;
using test_support::kKeyF1;
using test_support::ScriptedInputDevices;

// The two ids differ only in their fill letter, so a test can tell from an event's device_id which
// device sent it.
const std::string kWheel = "raw:" + std::string(64, 'a');
const std::string kPad = "raw:" + std::string(64, 'b');

class InputRoutes : public ::testing::Test {
protected:
    // The registrar shares the clock and the devices with the test, which goes on scripting them
    // after registration. It is declared last because its initialiser uses the other two.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<ScriptedInputDevices> devices = std::make_shared<ScriptedInputDevices>();
    RouteRegistrar registrar{devices, clock};

    // The events that have reached `route` so far, once `count` have.
    static std::vector<RouteEvent> await_events(RouteRegistration& route, std::size_t count) {
        // Draining removes events from the channel, so they have to be gathered across polls. More
        // than `count` may come back if several arrive together. After a time-out fewer come back,
        // which is why callers assert the size before they index.
        std::vector<RouteEvent> seen;
        test::eventually([&] {
            for (auto& event : route.channel->drain(kRouteChannelCapacity)) seen.push_back(std::move(event));
            return seen.size() >= count;
        }, 10s);
        return seen;
    }
};

TEST_F(InputRoutes, RefusesEpochZeroAndAnEmptyList) {
    devices->plug(kWheel, {kButtonTrigger});
    // The device is plugged in and the binding is well formed, so epoch 0 is the only ground for
    // this refusal. The next line turns it round, with a good epoch and no bindings.
    EXPECT_FALSE(registrar.register_listening_routes(0, {{kWheel, "hid:0:9:1:0", 1}}));
    EXPECT_FALSE(registrar.register_listening_routes(1, {}));
    EXPECT_FALSE(registrar.register_detection_route(0, 1));
    const auto failure = registrar.register_listening_routes(1, {});
    ASSERT_FALSE(failure);
    EXPECT_FALSE(failure.error().text.empty());
}

TEST_F(InputRoutes, RoutesTheBoundControlWithItsActionAndDetectsAnyPress) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    // The id's last but one number is the button's place in the plugged list, counted from 1.
    // Thumb is second, hence hid:0:9:2:0, and trigger is hid:0:9:1:0.
    auto listening = registrar.register_listening_routes(7, {{kWheel, "hid:0:9:2:0", 2}});
    ASSERT_TRUE(listening);
    auto detection = registrar.register_detection_route(8, 1);
    ASSERT_TRUE(detection);
    EXPECT_NE((*listening)->route_id, (*detection)->route_id);
    // In the usual text form of a UUID, eight digits, a dash, four digits and a dash fill
    // positions 0 to 13, so position 14 is the version digit.
    EXPECT_EQ((*listening)->route_id.to_string()[14], '4');
    // The fake clock is not advanced in this test, so exact comparison holds here and for the
    // event times below. Only the detection route gets a deadline.
    EXPECT_EQ((*detection)->deadline, clock->monotonic_now() + 10s);
    EXPECT_FALSE((*listening)->deadline);

    devices->press(kWheel, kButtonTrigger);  // not routed: only the detection hears it
    devices->press(kWheel, kButtonThumb);
    devices->release(kWheel, kButtonThumb);

    // The trigger was pressed first, so if it leaked into this route it would be heard[0] and fail
    // the control id check.
    const auto heard = await_events(**listening, 2);
    ASSERT_EQ(heard.size(), 2u);
    for (const auto& event : heard) {
        EXPECT_EQ(event.kind, RouteEventKind::control_transition);
        EXPECT_EQ(event.route_id, (*listening)->route_id);
        EXPECT_EQ(event.epoch, 7u);
        EXPECT_EQ(event.action, 2);
        EXPECT_EQ(event.device_id, kWheel);
        EXPECT_EQ(event.control_id, "hid:0:9:2:0");
        EXPECT_EQ(event.at, clock->monotonic_now());
    }
    EXPECT_TRUE(heard[0].pressed);
    EXPECT_FALSE(heard[1].pressed);

    // Presses only, of any control.
    const auto detected = await_events(**detection, 2);
    // Three transitions were sent, but the thumb's release is no detection, which leaves two, in
    // the order of pressing. Action and epoch are those given at registration.
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[0].kind, RouteEventKind::detected_control);
    EXPECT_EQ(detected[0].control_id, "hid:0:9:1:0");
    EXPECT_EQ(detected[1].control_id, "hid:0:9:2:0");
    EXPECT_EQ(detected[1].action, 1);
    EXPECT_EQ(detected[1].epoch, 8u);
}

TEST_F(InputRoutes, TheChannelHoldsSixtyFourEvents) {
    devices->plug(kWheel, {kButtonTrigger, kButtonThumb});
    auto route = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    ASSERT_TRUE(route);
    // Nothing drains the route during the loop: 40 presses and 40 releases meet a channel for 64,
    // so 16 of them find no room.
    for (int i = 0; i < 40; ++i) {
        devices->press(kWheel, kButtonTrigger);
        devices->release(kWheel, kButtonTrigger);
    }
    // The 80 transitions were all sent; a sentinel route tells when the reader is done. It
    // also hears the presses the reader had not read yet when it was registered, so only
    // the press of another control, sent last, says that all 80 were read.
    auto sentinel = registrar.register_detection_route(2, 1);
    ASSERT_TRUE(sentinel);
    devices->press(kWheel, kButtonThumb);
    // await_events would not do here, because how many trigger presses the sentinel hears is not
    // known beforehand. At most 40 of them and the thumb press can come, 41 in all, which fits its
    // channel.
    std::vector<RouteEvent> heard;
    test::eventually([&] {
        for (auto& event : (*sentinel)->channel->drain(kRouteChannelCapacity)) heard.push_back(std::move(event));
        return !heard.empty() && heard.back().control_id == "hid:0:9:2:0";
    }, 10s);
    ASSERT_FALSE(heard.empty());
    ASSERT_EQ(heard.back().control_id, "hid:0:9:2:0");
    // Asking for 1000 makes the channel's own capacity the only bound on the result.
    EXPECT_EQ((*route)->channel->drain(1000).size(), kRouteChannelCapacity);
}

TEST_F(InputRoutes, GarbageIsUnreadableAndSixteenInARowLoseTheRoutes) {
    devices->plug(kWheel, {kButtonTrigger});
    devices->plug(kPad, {kButtonTrigger});
    auto route = registrar.register_listening_routes(3, {{kWheel, "hid:0:9:1:0", 1}});
    auto other = registrar.register_listening_routes(4, {{kPad, "hid:0:9:1:0", 2}});
    ASSERT_TRUE(route && other);

    const std::array<std::uint8_t, 5> cut{1, 2, 3, 4, 5};  // not a whole record
    devices->send_bytes(kWheel, cut);
    // A pipe is a byte stream: let the cut record be read on its own, as a node delivers it.
    auto events = await_events(**route, 1);
    // With the cut record these make 14 unreadable reports in a row, events 0 to 13. The good
    // press is event 14, and the next 15 are events 15 to 29. Both runs stay under sixteen, but
    // without the press between them they would add up to 29 and lose the routes.
    for (int i = 0; i < 13; ++i) devices->send_dropped(kWheel);
    devices->press(kWheel, kButtonTrigger);  // a good report ends the run
    for (int i = 0; i < 15; ++i) devices->send_dropped(kWheel);
    for (auto& event : await_events(**route, 29)) events.push_back(std::move(event));
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events[0].kind, RouteEventKind::unreadable_report);
    EXPECT_EQ(events[14].kind, RouteEventKind::control_transition);
    EXPECT_EQ(events[29].kind, RouteEventKind::unreadable_report);
    EXPECT_FALSE((*route)->lost->load());

    // This is the sixteenth in a row. It is told as routes_lost, not as one more
    // unreadable_report, and `lost` is set as well.
    devices->send_dropped(kWheel);
    events = await_events(**route, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, RouteEventKind::routes_lost);
    EXPECT_TRUE((*route)->lost->load());
    // Another device's routes are untouched.
    EXPECT_FALSE((*other)->lost->load());
    EXPECT_TRUE((*other)->channel->drain(64).empty());
}

TEST_F(InputRoutes, ADeviceThatGoesAwayReleasesItsControlsAndIsReadAgainWhenBack) {
    devices->plug(kWheel, {kButtonTrigger});
    auto route = registrar.register_listening_routes(5, {{kWheel, "hid:0:9:1:0", 1}});
    ASSERT_TRUE(route);
    devices->press(kWheel, kButtonTrigger);
    devices->unplug(kWheel);
    // The control was still down when the device went. The first event is the press, and the
    // second speaks for the device as a whole, so a listener can let go of what it held.
    auto events = await_events(**route, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, RouteEventKind::device_release);
    EXPECT_EQ(events[1].device_id, kWheel);

    devices->plug(kWheel, {kButtonTrigger});
    // The reader finds it at its next scan.
    ASSERT_TRUE(test::eventually([&] {
        // Pressed anew on each poll, so the test does not rest on a single press sent before the
        // reader has the device open again.
        devices->press(kWheel, kButtonTrigger);
        return !(*route)->channel->drain(64).empty();
    }, 10s));
}

TEST_F(InputRoutes, TheLastReleaseStopsTheReaderAndAReleaseTwiceIsNothing) {
    devices->plug(kWheel, {kButtonTrigger});
    auto first = registrar.register_listening_routes(1, {{kWheel, "hid:0:9:1:0", 1}});
    auto second = registrar.register_detection_route(2, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(devices->listings(), 1);  // one reader for both
    registrar.release_input_routes(*first);
    registrar.release_input_routes(*first);
    EXPECT_TRUE((*first)->stopped.load());
    devices->press(kWheel, kButtonTrigger);
    // Hearing the press on the second route proves that it was read. Without this wait the empty
    // channel of the first route would prove nothing.
    EXPECT_FALSE(await_events(**second, 1).empty());
    EXPECT_TRUE((*first)->channel->drain(64).empty());
    registrar.release_input_routes(*second);

    // Without a reader the next registration scans again, and an unreadable
    // source refuses it.
    devices->set_unreadable(true);
    const auto refused = registrar.register_detection_route(3, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "scripted input cannot be read");
}

TEST(InputRouteEvdev, NodesThatAreNotInputDevicesAreSkippedAndAMissingFolderRefuses) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("zv-evdev-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "event0") << "not a device";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a source
    // that opened it in blocking mode would hang the test.
    ASSERT_EQ(::mkfifo((folder / "event1").c_str(), 0600), 0);
    std::filesystem::create_directories(folder / "event2");
    std::ofstream(folder / "mouse0") << "";

    const auto source = evdev_device_source(folder);
    const auto found = source->open_new({});
    // Finding no devices in a readable folder is a success with an empty list, unlike the missing
    // folder below, which is an error.
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    auto clock = std::make_shared<core::FakeClock>();
    // Neither making the source nor the registrar reports the missing folder. It comes out at the
    // first registration, which has to scan.
    RouteRegistrar registrar(evdev_device_source(folder / "missing"), clock);
    const auto refused = registrar.register_detection_route(1, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("cannot be read"), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST(InputRouteControlIds, KeysByScanCodeButtonsByTheirPlaceOnTheDevice) {
    // Place in this list decides a button's number, not its code: 0x2c0 stands third and becomes
    // hid:0:9:3:0, while 0x122 is not in the list and gets no id.
    const std::vector<std::uint16_t> buttons{0x120, 0x121, 0x2c0};
    struct Case {
        std::uint16_t code;
        std::optional<std::string> id;
    };
    // The keys up to 88 keep their number and are marked normal. The higher ones take another
    // number with the e0 mark, such as 96, which becomes key:28:e0. Codes 0 and 200 have no id at
    // all.
    const std::vector<Case> cases{
        {1, "key:1:normal"},    {30, "key:30:normal"},  {83, "key:83:normal"},  {87, "key:87:normal"},
        {88, "key:88:normal"},  {96, "key:28:e0"},      {103, "key:72:e0"},     {126, "key:92:e0"},
        {0x120, "hid:0:9:1:0"}, {0x2c0, "hid:0:9:3:0"}, {0x122, std::nullopt}, {0, std::nullopt},
        {200, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(control_id_of(c.code, buttons), c.id) << c.code;
}

}  // namespace
}  // namespace zv::platform
