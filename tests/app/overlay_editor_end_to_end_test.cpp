// The real program in its windowed shell on a desktop of the test's own, with
// the stand-in game window in front and the test simulator playing a session
// into shared memory: the placement shortcut opens the editor over the game,
// a widget dragged with the pointer is discarded and the store stays as it
// was; dragged again, resized, the resize undone and saved, the move is
// written; moved and saved by a second press of the shortcut, written again;
// closed by hand, nothing is written; and a kill in the middle of an edit leaves the last committed scene on disk.
// A second program that holds the shortcut's keys first leaves the program
// without it.

#include "core/json.hpp"
#include "overlays/scene_actions.hpp"
#include "platform/desktop_windows.hpp"
#include "overlays/scene_repository.hpp"
#include "program_process.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/shm_prefix.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class OverlayEditorEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(desktop_.ready()) << "the test desktop did not start";
        env_["DISPLAY"] = desktop_.display();
        env_["HOME"] = (root_ / "home").string();
        env_["XDG_DOCUMENTS_DIR"] = (root_ / "home" / "Documents").string();
        env_["ZARNEL_SHM_PREFIX"] = prefix_.prefix();
        data_ = root_ / "data" / "com.zarnel.vodeviv";
        std::filesystem::create_directories(data_);
        // The overlays switched on, written by the scene store itself.
        auto scenes = overlays::SceneRepository::load(data_, [] { return true; }, std::make_shared<core::SystemClock>());
        const std::vector<overlays::SceneAction> on{overlays::scene_action::SetEnabled{true}};
        ASSERT_TRUE(scenes->commit_scene_actions((*scenes->scene_document_snapshot())->revision, on));
    }

    const test::Xvfb& x() const { return desktop_.x(); }
    std::filesystem::path store() const { return data_ / "overlay-scenes.json"; }

    // Polls until `find` (an xdotool search) names a window; its id, or empty.
    std::string wait_for_window(const std::string& find, std::chrono::seconds limit = 60s) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            std::istringstream ids(x().run("xdotool search " + find));
            std::string id;
            if (std::getline(ids, id) && !id.empty()) return id;
        }
        return {};
    }
    bool window_gone(const std::string& find, std::chrono::seconds limit = 30s) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            if (x().run("xdotool search " + find).empty()) return true;
        }
        return false;
    }

    test::TestDesktop desktop_;
    test::ShmPrefix prefix_;
    std::filesystem::path data_;
};

// The game window's id as the stand-in prints it.
platform::DesktopWindowId game_window(test::DesktopProgram& game) {
    const auto line = game.line();
    if (!line) return 0;
    std::istringstream in(*line);
    std::string kind;
    platform::DesktopWindowId id = 0;
    in >> kind >> id;
    return id;
}

TEST_F(OverlayEditorEndToEnd, TheShortcutPlacesOverTheGameDiscardKeepsTheStoreSaveWritesTheMoveAKillKeepsTheLastCommit) {
    test::DesktopProgram game(desktop_.display(), {ZV_STAND_IN_GAME, "--geometry", "1000x600+0+0"});
    const platform::DesktopWindowId game_id = game_window(game);
    ASSERT_NE(game_id, 0u);
    auto pieces = test::live_lap_recording(test::DrivePlan{.laps = 3, .lap_seconds = 30.0, .hz = 20.0});
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = 20.0, .loop = true});
    ASSERT_TRUE(player) << player.error();

    Program program({"--minimized"}, env_);
    ASSERT_TRUE(program.err_contains("overlay placement shortcut ready", 90s)) << program.err();
    const std::string initial = file_bytes(store());
    const Json initial_document = Json::parse(initial);

    const std::string editing = "--onlyvisible --name 'overlay editor \\| state=editing'";
    // Presses the shortcut with the game in front until placing starts; the editor's window id.
    const auto begin = [&]() -> std::string {
        const std::size_t started = occurrences(program.err(), "overlay placement shortcut: placing started");
        for (const auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
            x().run("xdotool windowactivate --sync " + std::to_string(game_id));
            const std::size_t answers = occurrences(program.err(), "overlay placement shortcut: ");
            x().run("xdotool key ctrl+shift+o");
            while (occurrences(program.err(), "overlay placement shortcut: ") == answers &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
            // A draft dropped before its window showed (the window manager's
            // focus passed through another window as the editor mapped) is begun again.
            if (occurrences(program.err(), "overlay placement shortcut: placing started") > started) {
                if (auto id = wait_for_window(editing, 15s); !id.empty()) return id;
            }
            std::this_thread::sleep_for(500ms);
        }
        return {};
    };

    std::string editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    // The editor lies over the game's client area.
    std::smatch size;
    const std::string geometry = x().run("xdotool getwindowgeometry " + editor);
    ASSERT_TRUE(std::regex_search(geometry, size, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geometry;
    EXPECT_EQ(size[1], "1000");
    EXPECT_EQ(size[2], "600");
    std::smatch named;
    const std::string title = x().run("xdotool getwindowname " + editor);
    ASSERT_TRUE(std::regex_search(title, named, std::regex("scene=([^ ]+)"))) << title;
    const std::string scene_id = named[1];

    // The topmost enabled widget of the scene clear of the buttons: drawn last, it takes the pointer.
    const auto& scenes = initial_document["scenes"];
    const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const Json& s) { return s["id"] == scene_id; });
    ASSERT_NE(scene, scenes.end()) << initial;
    const Json* picked = nullptr;
    for (const Json& widget : (*scene)["widgets"]) {
        const double cy = (widget["rect"]["y"].get<double>() + widget["rect"]["height"].get<double>() / 2) * 600;
        if (widget["enabled"] == true && cy > 60) picked = &widget;
    }
    ASSERT_NE(picked, nullptr) << scene->dump();
    const Json rect = (*picked)["rect"];
    const std::string kind = (*picked)["kind"];
    const int cx = static_cast<int>((rect["x"].get<double>() + rect["width"].get<double>() / 2) * 1000);
    const int cy = static_cast<int>((rect["y"].get<double>() + rect["height"].get<double>() / 2) * 600);
    const int dx = rect["x"].get<double>() + rect["width"].get<double>() + 0.05 <= 1 ? 40 : -40;
    const int dy = rect["y"].get<double>() + rect["height"].get<double>() + 0.05 <= 1 ? 30 : -30;
    const auto drag = [&](const std::string& window) {
        x().run("xdotool mousemove --window " + window + " " + std::to_string(cx) + " " + std::to_string(cy) +
                " mousedown 1 mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy) + " mouseup 1");
        return !wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=2 dirty=true'", 30s)
                    .empty();
    };
    const auto click_button = [&](const std::string& window, int offset) {
        x().run("xdotool mousemove --window " + window + " " + std::to_string(500 + offset) + " 22 click 1");
    };

    // Dragged and discarded: the store is as it was, and the editor goes.
    ASSERT_TRUE(drag(editor)) << x().run("xdotool getwindowname " + editor);
    click_button(editor, 96);
    EXPECT_TRUE(window_gone("--onlyvisible --name 'overlay editor'")) << program.err();
    EXPECT_EQ(file_bytes(store()), initial);

    // Dragged again, resized by its grip, the resize undone, and saved: one
    // new revision with the widget moved by the drag and its size as it was.
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    ASSERT_TRUE(drag(editor));
    const double right = rect["x"].get<double>() + dx / 1000.0 + rect["width"].get<double>();
    const double bottom = rect["y"].get<double>() + dy / 600.0 + rect["height"].get<double>();
    const int grow_x = right + 0.03 <= 1 ? 20 : -20;
    const int grow_y = bottom + 0.03 <= 1 ? 10 : -10;
    x().run("xdotool mousemove --window " + editor + " " + std::to_string(static_cast<int>(right * 1000) - 6) + " " +
            std::to_string(static_cast<int>(bottom * 600) - 6) + " mousedown 1 mousemove_relative -- " +
            std::to_string(grow_x) + " " + std::to_string(grow_y) + " mouseup 1");
    ASSERT_FALSE(wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=3 dirty=true'", 30s)
                     .empty())
        << x().run("xdotool getwindowname " + editor);
    click_button(editor, -96);
    ASSERT_FALSE(wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=4 dirty=true'", 30s)
                     .empty())
        << x().run("xdotool getwindowname " + editor);
    click_button(editor, 0);
    EXPECT_TRUE(window_gone("--onlyvisible --name 'overlay editor'")) << program.err();
    std::string committed;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline && (committed = file_bytes(store())) == initial;)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(committed, initial);
    const Json after = Json::parse(committed);
    EXPECT_EQ(after["revision"], initial_document["revision"].get<std::uint64_t>() + 1);
    const auto written = std::find_if(after["scenes"].begin(), after["scenes"].end(),
                                      [&](const Json& s) { return s["id"] == scene_id; });
    ASSERT_NE(written, after["scenes"].end());
    EXPECT_EQ((*written)["revision"], (*scene)["revision"].get<std::uint64_t>() + 1);
    EXPECT_EQ((*written)["viewport"]["width"], 1000);
    EXPECT_EQ((*written)["viewport"]["height"], 600);
    for (std::size_t i = 0; i < (*written)["widgets"].size(); ++i) {
        const Json& now = (*written)["widgets"][i];
        const Json& was = (*scene)["widgets"][i];
        if (now["kind"] != kind) {
            EXPECT_EQ(now, was);
            continue;
        }
        EXPECT_NEAR(now["rect"]["x"].get<double>(), rect["x"].get<double>() + dx / 1000.0, 1e-9);
        EXPECT_NEAR(now["rect"]["y"].get<double>(), rect["y"].get<double>() + dy / 600.0, 1e-9);
        EXPECT_EQ(now["rect"]["width"], rect["width"]);
        EXPECT_EQ(now["rect"]["height"], rect["height"]);
    }

    // Moved again and saved by a second press of the shortcut.
    const auto nudge = [&](const std::string& window, int by) {
        x().run("xdotool mousemove --window " + window + " " + std::to_string(cx + dx + by) + " " +
                std::to_string(cy + dy + by) + " mousedown 1 mousemove_relative -- 5 5 mouseup 1");
        return !wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=2'", 30s).empty();
    };
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    ASSERT_TRUE(nudge(editor, 0));
    x().run("xdotool key ctrl+shift+o");
    ASSERT_TRUE(program.err_contains("overlay placement shortcut: positions saved", 30s)) << program.err();
    EXPECT_TRUE(window_gone("--onlyvisible --name 'overlay editor'"));
    std::string saved;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline && (saved = file_bytes(store())) == committed;)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(saved, committed);
    EXPECT_EQ(Json::parse(saved)["revision"], after["revision"].get<std::uint64_t>() + 1);

    // Closed by hand through the window manager: the placement ends, the store is untouched.
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    x().run("xdotool windowactivate --sync " + editor + " key alt+F4");
    EXPECT_TRUE(window_gone("--onlyvisible --name 'overlay editor'"));
    EXPECT_TRUE(program.err_contains("overlay placement: ended by the placement window reason=WindowClosed", 30s))
        << program.err();
    EXPECT_EQ(file_bytes(store()), saved);

    // A kill in the middle of an edit: the last committed scene stays, byte for byte.
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    ASSERT_TRUE(nudge(editor, 5));
    program.kill();
    EXPECT_EQ(file_bytes(store()), saved);
}

// Another program on the display holds Ctrl+Shift+O first.
TEST_F(OverlayEditorEndToEnd, AShortcutHeldByAnotherProgramIsLeftToIt) {
    Display* other = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_o), ControlMask | ShiftMask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    Program program({"--minimized"}, env_);
    EXPECT_TRUE(program.err_contains("overlay placement shortcut: the combination is taken by another program", 90s))
        << program.err();
    EXPECT_EQ(program.err().find("overlay placement shortcut ready"), std::string::npos);
    XCloseDisplay(other);
}

}  // namespace
}  // namespace zv::app
