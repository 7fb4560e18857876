// The real program in its windowed shell on a desktop of the test's own (a
// window manager and a compositing manager), the iRacing test simulator
// playing a recorded stint and the stand-in game window in front, with the
// overlays switched on: the scene's widgets are drawn over the game, go when
// another window comes to the front, when the game is minimised and when live
// observation loses the simulator, and the tray's rows hide them and quit in
// order. The screenshot it takes is the one in the docs.

#include "core/clock.hpp"
#include "readout/scene/scene_repository.hpp"
#include "program_process.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/session_bus.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

namespace zv::app::e2e {
namespace {


class OverlayWidgetsOnDesktop : public LiveProgramTest {};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The window in front, as the window manager names it (decimal, as xdotool prints ids).
std::string active_window_id(const test::Xvfb& x) {
    std::smatch id;
    const std::string root = x.run("xprop -root _NET_ACTIVE_WINDOW");
    if (!std::regex_search(root, id, std::regex("window id # (0x[0-9a-f]+)"))) return {};
    return std::to_string(std::stoul(id[1].str(), nullptr, 16));
}

TEST_F(OverlayWidgetsOnDesktop, TheScenesWidgetsFollowTheGameInFrontAndTheTrayHidesThemAndQuits) {
    test::TestDesktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "the test desktop did not start";
    test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const auto& x = desktop.x();
    env_["DISPLAY"] = desktop.display();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

    // The overlays switched on, as the main window leaves them.
    const auto data = root_ / "data" / "com.zarnel.vodeviv";
    std::filesystem::create_directories(data);
    {
        auto scenes = readout::SceneRepository::load(data, [] { return true; }, std::make_shared<core::SystemClock>());
        const readout::SceneAction on = readout::scene_action::SetEnabled{true};
        ASSERT_TRUE(scenes->commit_scene_actions(0, std::span(&on, 1)));
    }

    test::DesktopProgram game(desktop.display(), {ZV_STAND_IN_GAME, "--geometry", "1100x640+60+60"});
    const auto line = game.line();
    ASSERT_TRUE(line) << "the stand-in game did not start";
    const std::string game_id = line->substr(line->find(' ') + 1);
    const auto activate = [&](const std::string& id) {
        return test::eventually([&] {
            x.run("xdotool windowactivate " + id);
            return active_window_id(x) == id;
        }, 10s);
    };
    ASSERT_TRUE(activate(game_id));

    const test::DrivePlan plan{.laps = 40, .lap_seconds = 30.0, .hz = 20.0};
    auto pieces = test::live_lap_recording(plan);
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = plan.hz});
    ASSERT_TRUE(player) << player.error();

    Program program({"--minimized"}, env_);
    const auto overlay_window = [&](const std::string& name_pattern) {
        return first_line(x.run("xdotool search --onlyvisible --name '" + name_pattern + "'"));
    };
    std::string overlay;
    ASSERT_TRUE(test::eventually([&] {
        overlay = overlay_window("^Overlay scene \\| static=0 visual=[1-9]");
        return !overlay.empty();
    }, 120s)) << program.err();
    // Frames keep arriving: the visual count moves on while the game is in front,
    // and the trace lane brings the driver's samples.
    std::string title = x.run("xdotool getwindowname " + overlay);
    ASSERT_TRUE(test::eventually([&] { return x.run("xdotool getwindowname " + overlay) != title; }, 10s));
    EXPECT_TRUE(test::eventually([&] { return !overlay_window("^Overlay scene .* trace=[1-9]").empty(); }, 20s))
        << x.run("xdotool getwindowname " + overlay);
    // The frames carry the simulator's session clock in their live observation.
    EXPECT_TRUE(std::regex_search(x.run("xdotool getwindowname " + overlay), std::regex(" session=[0-9]")))
        << x.run("xdotool getwindowname " + overlay);
    EXPECT_EQ(active_window_id(x), game_id) << "the overlay took the focus from the game";
    std::this_thread::sleep_for(1s);
    x.run("import -window root " + std::string(ZV_OVERLAY_WIDGETS_SCREENSHOT));

    // Another window in front: the overlay goes once its second's hold is over.
    test::DesktopProgram other(desktop.display(), {ZV_OTHER_PROGRAM, "--geometry", "400x300+600+300", "--title", "other"});
    const auto other_line = other.line();
    ASSERT_TRUE(other_line);
    ASSERT_TRUE(activate(other_line->substr(other_line->find(' ') + 1)));
    EXPECT_TRUE(test::eventually([&] { return overlay_window("^Overlay scene").empty(); }, 20s)) << program.err();
    ASSERT_TRUE(activate(game_id));
    EXPECT_TRUE(test::eventually([&] { return !overlay_window("^Overlay scene").empty(); }, 30s)) << program.err();

    // The game minimised: gone again.
    x.run("xdotool windowminimize " + game_id);
    EXPECT_TRUE(test::eventually([&] { return overlay_window("^Overlay scene").empty(); }, 20s)) << program.err();
    ASSERT_TRUE(activate(game_id));
    EXPECT_TRUE(test::eventually([&] { return !overlay_window("^Overlay scene").empty(); }, 30s)) << program.err();

    // Live observation loses the simulator: the overlay is cleared.
    (*player)->stop();
    EXPECT_TRUE(test::eventually([&] { return overlay_window("^Overlay scene").empty(); }, 30s)) << program.err();

    // The tray's rows: hide the overlays, then quit, in order.
    const std::string gdbus = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' gdbus call --session ";
    const std::string menu = " --object-path /org/ayatana/NotificationItem/com_zarnel_vodeviv/Menu";
    std::string owner;
    std::string hide_row;
    std::string quit_row;
    ASSERT_TRUE(test::eventually([&] {
        const std::string names = x.run(gdbus +
                                        "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                                        "org.freedesktop.DBus.ListNames");
        const std::regex unique("':1\\.[0-9]+'");
        for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
            const std::string name = it->str().substr(1, it->str().size() - 2);
            const std::string layout =
                x.run(gdbus + "--dest " + name + menu + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
            std::smatch hide;
            std::smatch quit;
            if (std::regex_search(layout, hide, std::regex("\\(([0-9]+), \\{'label': <'Hide overlays'>\\}")) &&
                std::regex_search(layout, quit, std::regex("\\(([0-9]+), \\{'label': <'Quit'>\\}"))) {
                owner = name;
                hide_row = hide[1];
                quit_row = quit[1];
                return true;
            }
        }
        return false;
    }, 30s));
    x.run(gdbus + "--dest " + owner + menu + " --method com.canonical.dbusmenu.Event -- " + hide_row + " clicked '<0>' 0");
    EXPECT_TRUE(program.err_contains("overlay controller disarmed", 20s)) << program.err();
    x.run(gdbus + "--dest " + owner + menu + " --method com.canonical.dbusmenu.Event -- " + quit_row + " clicked '<0>' 0");
    EXPECT_EQ(program.exit_code(60s), 0) << program.err();
    const std::string log = program.err();
    EXPECT_EQ(log.find("Quitting while work still runs"), std::string::npos) << log;
    EXPECT_EQ(log.find("overlay bridge thread ended abnormally"), std::string::npos) << log;
    // Shown, then hidden for the other window, the minimised game and the lost simulator.
    EXPECT_NE(log.find("overlay controller decision changed outcome=7"), std::string::npos) << log;
    std::size_t hides = 0;
    for (auto at = log.find("overlay hidden"); at != std::string::npos; at = log.find("overlay hidden", at + 1)) ++hides;
    EXPECT_GE(hides, 3u) << log;
    EXPECT_EQ(log.find("overlay controller thread ended abnormally"), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::app::e2e
