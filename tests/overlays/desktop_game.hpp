#pragma once

// The stand-in game on a test desktop of the test's own, and the fixture
// that connects to that desktop and brings windows to the front.

#include "platform/desktop_windows.hpp"

#include "support/eventually.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zv::overlays::desktop_game {

using platform::DesktopWindowId;

// The stand-in game's executable, named as a simulator's.
inline const std::string kGame = ZV_STAND_IN_GAME;

// The stand-in game, started on the desktop; its window ids once mapped.
struct Game {
    test::DesktopProgram program;
    DesktopWindowId window = 0;
    DesktopWindowId tool = 0;

    Game(const test::TestDesktop& desktop, std::vector<std::string> args)
        : program(desktop.display(), args) {
        const bool with_tool = std::ranges::find(args, "--tool") != args.end();
        while (auto line = program.line()) {
            std::istringstream in(*line);
            std::string kind;
            DesktopWindowId id = 0;
            in >> kind >> id;
            (kind == "tool" ? tool : window) = id;
            if (kind == "tool" || !with_tool) break;
        }
    }
};

Game start_game(const test::TestDesktop& desktop, const std::string& executable, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{executable};
    args.insert(args.end(), extra.begin(), extra.end());
    return Game(desktop, std::move(args));
}

class GameDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.ready()) << "the test desktop did not start";
        ::setenv("DISPLAY", desktop.display().c_str(), 1);
        auto connected = platform::DesktopWindows::connect();
        ASSERT_TRUE(connected) << connected.error();
        windows = std::move(*connected);
    }

    // Waits until the window manager has mapped the window, asks it to bring
    // the window to the front, and waits until it is there.
    bool activate(DesktopWindowId id) const {
        test::eventually([&] {
            const auto state = windows->state(id);
            return state && *state && ((*state)->visible || (*state)->minimized);
        }, std::chrono::seconds(10));
        desktop.x().run("xdotool windowactivate " + std::to_string(id));
        return test::eventually([&] {
            const auto front = windows->foreground();
            return front && *front == std::optional<DesktopWindowId>(id);
        }, std::chrono::seconds(10));
    }
    bool minimize(DesktopWindowId id) const {
        desktop.x().run("xdotool windowminimize " + std::to_string(id));
        return test::eventually([&] {
            const auto state = windows->state(id);
            return state && *state && (*state)->minimized;
        }, std::chrono::seconds(10));
    }

    test::TestDesktop desktop;
    std::shared_ptr<platform::DesktopWindows> windows;
};


}  // namespace zv::overlays::desktop_game
