// The simulator window observer: the display mode of a game window from its
// client area and its monitor, and, on a desktop of the test's own with the
// stand-in game window, what the observer answers when the game is in
// front, behind another window, minimised, or has its own tool window in
// front, and while the front passes between a bound game and its editor.

#include "overlays/delivery/sim_window_observer.hpp"

#include "overlays/delivery/displays.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"

#include "desktop_game.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace zv::overlays {
namespace {

using devices::DesktopRect;

TEST(SimWindowDisplayMode, CaptionAndOverhangDecideTheMode) {
    const MonitorBounds monitor{0, 0, 1920, 1080};
    struct Case {
        DesktopRect client;
        bool caption;
        SimWindowMode mode;
    };
    for (const auto& [client, caption, mode] : std::vector<Case>{
             {{0, 0, 1920, 1080}, false, SimWindowMode::BorderlessAssumed},
             {{-8, -8, 1936, 1096}, false, SimWindowMode::BorderlessAssumed},
             {{-16, -16, 1952, 1112}, false, SimWindowMode::BorderlessAssumed},
             {{-17, -17, 1954, 1114}, false, SimWindowMode::FullscreenUnverified},
             {{0, 0, 1910, 1080}, false, SimWindowMode::FullscreenUnverified},
             {{0, 0, 1920, 1080}, true, SimWindowMode::FullscreenUnverified},
             {{5, 5, 1910, 1070}, true, SimWindowMode::Windowed},
             {{0, 0, 1910, 1070}, true, SimWindowMode::Windowed},
             {{-1, 0, 800, 600}, true, SimWindowMode::FullscreenUnverified},
             {{1200, 600, 800, 600}, true, SimWindowMode::FullscreenUnverified},
         }) {
        EXPECT_EQ(classify_display_mode(client, monitor, caption), mode)
            << client.x << "," << client.y << " " << client.width << "x" << client.height << " caption=" << caption;
    }
    // A monitor away from the origin is measured from its own edges.
    EXPECT_EQ(classify_display_mode({1920, 0, 2560, 1440}, {1920, 0, 4480, 1440}, false),
              SimWindowMode::BorderlessAssumed);
}

TEST(SimWindowObserver, WithoutADesktopEveryObservationIsUnavailable) {
    SimWindowObserver observer(nullptr);
    const auto answer = observer.observe_overlay_window(SimulatorKind::iracing);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), OverlayFailure::ObserverUnavailable);
}

using desktop_game::Game;
using desktop_game::start_game;
using SimWindowObserverDesktop = desktop_game::GameDesktop;

using desktop_game::kGame;

TEST_F(SimWindowObserverDesktop, TheGameInFrontIsObservedWhereItIsAndEveryOtherFrontIsRefused) {
    // Another program's window: the same stand-in under a name that is no simulator's.
    test::TempDir dir;
    const auto other = dir.path() / "text_editor";
    std::filesystem::copy_file(kGame, other);

    auto game = start_game(desktop, kGame, {"--geometry", "640x400+120+90"});
    ASSERT_NE(game.window, 0u);
    SimWindowObserver observer(windows);
    ASSERT_TRUE(activate(game.window));

    auto answer = observer.observe_overlay_window(SimulatorKind::iracing);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<SimWindowObservation>(*answer));
    const auto seen = std::get<SimWindowObservation>(*answer);
    EXPECT_EQ(seen.window, game.window);
    EXPECT_EQ(seen.sim, SimulatorKind::iracing);
    EXPECT_EQ(seen.width, 640u);
    EXPECT_EQ(seen.height, 400u);
    // Where the window manager put the client area, as the X server tells it.
    const std::string info = desktop.x().run("xwininfo -id " + std::to_string(game.window));
    EXPECT_NE(info.find("Absolute upper-left X:  " + std::to_string(seen.x) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  " + std::to_string(seen.y) + "\n"), std::string::npos) << info;
    EXPECT_EQ(seen.scale, 1.0);
    EXPECT_FALSE(seen.monitorName.empty());
    EXPECT_EQ(seen.displayMode, SimWindowMode::Windowed);
    // Asked for the other simulator, the same window is not its game.
    answer = observer.observe_overlay_window(SimulatorKind::lmu);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "process_mismatch");

    // Another program in front.
    auto editor = start_game(desktop, other.string(), {"--geometry", "300x200+200+200"});
    ASSERT_NE(editor.window, 0u);
    ASSERT_TRUE(activate(editor.window));
    answer = observer.observe_overlay_window(SimulatorKind::iracing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "process_mismatch");

    // The game minimised: not visible, whichever window is in front then.
    ASSERT_TRUE(activate(game.window));
    ASSERT_TRUE(minimize(game.window));
    ObserverNotes notes;
    answer = observer.observe_sim_window(SimulatorKind::iracing, game.window, game.window, notes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "not_visible_or_minimized");
    EXPECT_FALSE(observer.still_in_front(game.window));
    answer = observer.observe_overlay_window(SimulatorKind::iracing);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<SimWindowRefusal>(*answer));

    // Restored and in front again, and a higher desktop scale is reported.
    ASSERT_TRUE(activate(game.window));
    desktop.x().run(R"(xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	144")");
    // The window manager restores the window in steps: the observer answers once it is back.
    ASSERT_TRUE(test::eventually([&] {
        answer = observer.observe_overlay_window(SimulatorKind::iracing);
        return answer && std::holds_alternative<SimWindowObservation>(*answer);
    }, std::chrono::seconds(10)));
    EXPECT_EQ(std::get<SimWindowObservation>(*answer).scale, 1.5);
    EXPECT_TRUE(observer.still_in_front(game.window));

    // The window in front changed while it was looked at.
    notes = {};
    answer = observer.observe_sim_window(SimulatorKind::iracing, game.window, editor.window, notes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "foreground_changed_during_observe");
    EXPECT_EQ(notes.stage, "sim");
    EXPECT_EQ(notes.fileName, "iRacingSim64DX11.exe");
}

TEST_F(SimWindowObserverDesktop, TheGamesOwnToolWindowInFrontIsRefusedAndARepeatedRefusalIsLoggedOnce) {
    auto game = start_game(desktop, kGame, {"--tool"});
    ASSERT_NE(game.tool, 0u);
    SimWindowObserver observer(windows);
    ASSERT_TRUE(activate(game.tool));

    test::LogCapture log("info");
    for (int tick = 0; tick < 3; ++tick) {
        auto answer = observer.observe_overlay_window(SimulatorKind::iracing);
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "owned_window");
    }
    EXPECT_EQ(log.count("overlay observer decision changed"), 1u) << log.text();
    EXPECT_TRUE(log.contains("reason=owned_window")) << log.text();
}

// A placement's editor window lies over the game and takes the focus as it
// shows: however the front passes between the two while the bound game is
// looked at, the game is observed; a third window in front is refused.
TEST_F(SimWindowObserverDesktop, TheFrontPassingBetweenTheBoundGameAndItsEditorKeepsTheGameObserved) {
    test::TempDir dir;
    const auto other = dir.path() / "text_editor";
    std::filesystem::copy_file(kGame, other);
    auto game = start_game(desktop, kGame, {"--geometry", "640x400+120+90"});
    auto editor = start_game(desktop, other.string(), {"--geometry", "640x400+120+90"});
    auto third = start_game(desktop, other.string(), {"--geometry", "300x200+500+400"});
    ASSERT_NE(game.window, 0u);
    ASSERT_NE(editor.window, 0u);
    ASSERT_NE(third.window, 0u);
    ASSERT_TRUE(activate(third.window));
    ASSERT_TRUE(activate(editor.window));
    ASSERT_TRUE(activate(game.window));
    SimWindowObserver observer(windows);

    std::atomic<bool> flipping = true;
    std::thread flipper([&] {
        for (int i = 0; flipping.load(); ++i)
            desktop.x().run("xdotool windowactivate " + std::to_string(i % 2 == 0 ? editor.window : game.window));
    });
    std::size_t observed = 0;
    std::map<std::string, std::size_t> refused;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < until;) {
        const auto answer = observer.observe_bound_sim_window(SimulatorKind::iracing, game.window, editor.window);
        if (answer && std::holds_alternative<SimWindowObservation>(*answer)) {
            EXPECT_EQ(std::get<SimWindowObservation>(*answer).window, game.window);
            ++observed;
        } else {
            ++refused[answer ? std::string(std::get<SimWindowRefusal>(*answer).code)
                             : std::string(overlay_failure_name(answer.error()))];
        }
    }
    flipping.store(false);
    flipper.join();
    EXPECT_GT(observed, 0u);
    for (const auto& [why, times] : refused) ADD_FAILURE() << why << " x" << times;

    ASSERT_TRUE(activate(third.window));
    const auto answer = observer.observe_bound_sim_window(SimulatorKind::iracing, game.window, editor.window);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<SimWindowRefusal>(*answer).code, "process_mismatch");
}

TEST_F(SimWindowObserverDesktop, AnUndecoratedGameCoveringTheScreenIsBorderless) {
    auto game = start_game(desktop, kGame, {"--undecorated", "--geometry", "1280x800+0+0"});
    ASSERT_NE(game.window, 0u);
    SimWindowObserver observer(windows);
    ASSERT_TRUE(activate(game.window));

    test::LogCapture log("info");
    auto answer = observer.observe_overlay_window(SimulatorKind::iracing);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<SimWindowObservation>(*answer));
    const auto seen = std::get<SimWindowObservation>(*answer);
    EXPECT_EQ(seen.displayMode, SimWindowMode::BorderlessAssumed);
    EXPECT_EQ((DesktopRect{seen.x, seen.y, seen.width, seen.height}), (DesktopRect{0, 0, 1280, 800}));
    EXPECT_TRUE(log.contains("mode=borderlessAssumed")) << log.text();

    // The monitor it covers is the desktop's one, named as the observation names it.
    const auto displays = enumerate_overlay_displays(windows.get(), [](const DesktopRect&) { return "Virtual"; });
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].deviceName, seen.monitorName);
    EXPECT_EQ((*displays)[0].friendlyName, "Virtual");
    EXPECT_EQ((*displays)[0].width, 1280);
    EXPECT_EQ((*displays)[0].height, 800);
    EXPECT_TRUE((*displays)[0].primary);
    EXPECT_EQ((*displays)[0].scale, 1.0);
}

}  // namespace
}  // namespace zv::overlays
