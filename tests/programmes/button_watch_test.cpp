/*
 * Tests how button bindings become watches and how a held press turns into a single firing. The
 * collected entries are passed on to the arming step, which must give one idle watch per entry in
 * the same order. The press checks move a PressState by hand through made-up instants, so they
 * wait on no real clock.
 */
#include "programmes/button_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zv::programmes {
namespace {

using namespace std::chrono_literals;
using Kind = PressState::Kind;

const std::string kWatchDevice = "raw:" + std::string(64, 'e');
const ControlBinding kWatchF1{kWatchDevice, "key:59:normal"};
const ControlBinding kWatchButton{kWatchDevice, "hid:1:9:4:0"};

TEST(ProgrammeButtonWatch, CollectsAndArmsRepeatBeforeSkip) {
    EXPECT_TRUE(collect_programme_bindings({}).empty());
    EXPECT_TRUE(arm_programme_bindings({}).empty());

    const auto entries = collect_programme_bindings({.repeat = kWatchF1, .skip = kWatchButton});
    const std::vector<BindingEntry> expected{
        {kWatchDevice, "key:59:normal", ProgrammeButtonAction::repeat},
        {kWatchDevice, "hid:1:9:4:0", ProgrammeButtonAction::skip},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(programme_action_code(entries[0].action), 1);
    EXPECT_EQ(programme_action_code(entries[1].action), 2);
    // An unset binding leaves no placeholder: with only skip bound the list has one entry, so an
    // entry's position does not tell its action.
    EXPECT_EQ(collect_programme_bindings({.skip = kWatchButton}),
              (std::vector<BindingEntry>{{kWatchDevice, "hid:1:9:4:0", ProgrammeButtonAction::skip}}));

    const auto watches = arm_programme_bindings(entries);
    ASSERT_EQ(watches.size(), 2u);
    for (std::size_t i = 0; i < watches.size(); ++i) {
        EXPECT_EQ(watches[i].entry, expected[i]);
        EXPECT_EQ(watches[i].press.kind, Kind::idle);
    }
}

TEST(ProgrammeButtonWatch, AHeldButtonFiresOnceAfterASecond) {
    const core::MonotonicTime t0{10s};
    PressState press{Kind::pressed, t0};
    EXPECT_FALSE(fire_pending_press(press, t0));
    // One microsecond short of the second: a limit that rounded to whole milliseconds would fire
    // here.
    EXPECT_FALSE(fire_pending_press(press, t0 + 999ms + 999us));
    EXPECT_FALSE(fire_pending_press(press, t0 - 5s));  // an instant before the press
    EXPECT_EQ(press.kind, Kind::pressed);
    EXPECT_TRUE(fire_pending_press(press, t0 + 1000ms));
    EXPECT_EQ(press.kind, Kind::fired);
    // The fired state stays in the PressState passed in, so holding on cannot trigger the action
    // again.
    EXPECT_FALSE(fire_pending_press(press, t0 + 1001ms));
    EXPECT_FALSE(fire_pending_press(press, t0 + 60s));

    PressState idle{};
    EXPECT_FALSE(fire_pending_press(idle, t0 + 60s));
    EXPECT_EQ(idle, PressState{});
}

}  // namespace
}  // namespace zv::programmes
