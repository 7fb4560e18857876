#pragma once

// The stand-in game on a test desktop of the test's own, and the fixture
// that connects to that desktop and brings windows to the front.

#include "devices/desktop_windows.hpp"
#include "overlays/editor/edit_runner.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zv::overlays::desktop_game {

using devices::DesktopWindowId;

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
        auto connected = devices::DesktopWindows::connect();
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
    std::shared_ptr<devices::DesktopWindows> windows;
};

// What a placement over the game reads: a live source reading a race
// session, the scene store and the desktop's windows.
inline EditOperationServices race_placement_services(std::shared_ptr<readout::SceneRepository> scenes,
                                                     std::shared_ptr<devices::DesktopWindows> windows) {
    return EditOperationServices{
        [] {
            PlacementFrame f;
            f.state = live::LiveStateKind::active;
            f.telemetry = live::FreshnessLease{.state = live::LeaseState::tracked};
            f.session_key = live::SessionKey{7, 1};
            f.session_kind = live::SessionKind{live::SessionKindTag::race, {}};
            return std::optional(f);
        },
        std::move(scenes), std::make_shared<SimWindowObserver>(std::move(windows)),
        std::make_shared<std::atomic<std::uint64_t>>(1)};
}

// One operation run to its end on the shared runtime.
inline std::expected<OverlayEditState, OverlayEditRefusal> run_operation(std::shared_ptr<OverlayEditorHost> host,
                                                                        EditOperationServices services,
                                                                        EditOperationJob job, std::string label) {
    auto& runtime = core::async::Runtime::shared();
    auto operation = run_overlay_edit_operation(std::move(host), std::move(services), std::move(job), std::move(label),
                                                runtime.blocking_executor());
    return asio::co_spawn(runtime.executor(), std::move(operation), asio::use_future).get();
}

// Placement over the game: an editor host and a scene store of the test's own.
class PlacementOverGame : public GameDesktop {
protected:
    void SetUp() override {
        GameDesktop::SetUp();
        if (HasFatalFailure()) return;
        services = race_placement_services(scenes, windows);
    }
    std::expected<OverlayEditState, OverlayEditRefusal> run(EditOperationJob job, std::string label = "main") {
        return run_operation(host, services, std::move(job), std::move(label));
    }

    test::TempDir dir;
    std::shared_ptr<core::SystemClock> clock = std::make_shared<core::SystemClock>();
    std::shared_ptr<OverlayEditorHost> host = std::make_shared<OverlayEditorHost>(*clock);
    std::shared_ptr<readout::SceneRepository> scenes = readout::SceneRepository::load(dir.path(), [] { return true; }, clock);
    EditOperationServices services;
};

}  // namespace zv::overlays::desktop_game
