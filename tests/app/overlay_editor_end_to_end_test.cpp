// The real program in its windowed shell on a desktop of the test's own, with
// the stand-in game window in front and the test simulator playing a session
// into shared memory: the placement shortcut opens the editor over the game,
// a widget dragged with the pointer is discarded and the store stays as it
// was; dragged again, resized, the resize undone and saved, the move is
// written and the widget drawn over the game moves with it; moved and saved by
// a second press of the shortcut, written again; closed by hand, nothing is
// written; and a kill in the middle of an edit leaves the last committed scene on disk.
// A second program that holds the shortcut's keys first leaves the program
// without it.

#include "core/json.hpp"
#include "readout/scene/scene_actions.hpp"
#include "devices/desktop_windows.hpp"
#include "readout/scene/scene_repository.hpp"
#include "program_process.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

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

// The rest of the line of `needle`'s occurrence number `n` (from 0) in `text`; empty when there is none.
std::string occurrence_line(const std::string& text, std::string_view needle, std::size_t n) {
    auto at = text.find(needle);
    for (; at != std::string::npos && n > 0; --n) at = text.find(needle, at + 1);
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

class OverlayEditorEndToEnd : public e2e::LiveProgramTest {
protected:
    void SetUp() override {
        LiveProgramTest::SetUp();
        ASSERT_TRUE(desktop_.ready()) << "the test desktop did not start";
        ::setenv("DISPLAY", desktop_.display().c_str(), 1);
        auto windows = devices::DesktopWindows::connect();
        ASSERT_TRUE(windows) << windows.error();
        windows_ = std::move(*windows);
        env_["DISPLAY"] = desktop_.display();
        data_ = root_ / "data" / "com.zarnel.vodeviv";
        std::filesystem::create_directories(data_);
        // The overlays switched on, written by the scene store itself.
        auto scenes = readout::SceneRepository::load(data_, [] { return true; }, std::make_shared<core::SystemClock>());
        const std::vector<readout::SceneAction> on{readout::scene_action::SetEnabled{true}};
        ASSERT_TRUE(scenes->commit_scene_actions((*scenes->scene_document_snapshot())->revision, on));
    }

    const test::Xvfb& x() const { return desktop_.x(); }
    // A window's client area on the screen (`window` as xdotool prints ids), as the program itself reads it.
    std::optional<devices::DesktopRect> window_rect(const std::string& window) const {
        if (!windows_ || window.empty()) return std::nullopt;
        const auto area = windows_->client_area(std::stoull(window));
        if (!area) return std::nullopt;
        return area->rect;
    }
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

    // Composited, as a driver's desktop is: the overlay is seen over the game.
    test::TestDesktop desktop_{true};
    std::filesystem::path data_;
    std::unique_ptr<devices::DesktopWindows> windows_;
};

// The stand-in game fills its window with this colour: a pixel of it is one no overlay covers.
constexpr std::uint32_t kGameColour = 0x2860a0;

// The editor draws a widget's resize grip in this colour, unblended.
constexpr std::uint32_t kEditorGripColour = 0x4cc2ff;

// The pixels of `area` on the screen as 0xRRGGBB, row by row, read from the
// root window, which the compositing manager paints; none when it cannot be read.
std::vector<std::uint32_t> screen_pixels(const std::string& display, const devices::DesktopRect& area) {
    std::vector<std::uint32_t> pixels;
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return pixels;
    XImage* image = area.width == 0 || area.height == 0
                        ? nullptr
                        : XGetImage(x, DefaultRootWindow(x), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
        for (std::uint32_t row = 0; row < area.height; ++row) {
            for (std::uint32_t col = 0; col < area.width; ++col)
                pixels.push_back(XGetPixel(image, static_cast<int>(col), static_cast<int>(row)) & 0xffffff);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return pixels;
}

// The share of `area`'s pixels on the screen that show the bare game; -1 when they cannot be read.
double bare_game_share(const std::string& display, const devices::DesktopRect& area) {
    const auto pixels = screen_pixels(display, area);
    if (pixels.empty()) return -1;
    return static_cast<double>(std::ranges::count(pixels, kGameColour)) / static_cast<double>(pixels.size());
}

// The game window's id as the stand-in prints it.
devices::DesktopWindowId game_window(test::DesktopProgram& game) {
    const auto line = game.line();
    if (!line) return 0;
    std::istringstream in(*line);
    std::string kind;
    devices::DesktopWindowId id = 0;
    in >> kind >> id;
    return id;
}

TEST_F(OverlayEditorEndToEnd, TheShortcutPlacesOverTheGameDiscardKeepsTheStoreSaveWritesTheMoveAKillKeepsTheLastCommit) {
    test::DesktopProgram game(desktop_.display(), {ZV_STAND_IN_GAME, "--geometry", "1000x600+0+0"});
    const devices::DesktopWindowId game_id = game_window(game);
    ASSERT_NE(game_id, 0u);
    auto pieces = test::live_lap_recording(test::DrivePlan{.laps = 3, .lap_seconds = 30.0, .hz = 20.0});
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = 20.0, .loop = true});
    ASSERT_TRUE(player) << player.error();

    Program program({"--minimized"}, env_);
    ASSERT_TRUE(program.err_contains("overlay placement shortcut ready", 90s)) << program.err();
    const std::string initial = file_bytes(store());
    const Json initial_document = Json::parse(initial);

    // The game's client area on the screen, where the editor and the overlay lie.
    const std::optional<devices::DesktopRect> game_at = window_rect(std::to_string(game_id));
    ASSERT_TRUE(game_at);
    ASSERT_EQ(game_at->width, 1000u);
    ASSERT_EQ(game_at->height, 600u);

    const std::string editing = "--onlyvisible --name 'overlay editor \\| state=editing'";
    // Presses the shortcut and waits for the program's answer to that press:
    // its line in the log, empty when none came by `deadline`.
    constexpr std::string_view kAnswer = "overlay placement shortcut: ";
    const auto press = [&](std::chrono::steady_clock::time_point deadline) {
        const std::size_t answers = occurrences(program.err(), kAnswer);
        x().run("xdotool key ctrl+shift+o");
        while (occurrences(program.err(), kAnswer) == answers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return occurrence_line(program.err(), kAnswer, answers);
    };
    // Presses the shortcut with the game in front until placing starts (the
    // live source may not be read yet); the editor's window id once it lies
    // over the game, none when the draft did not reach its window.
    const auto begin = [&]() -> std::string {
        const std::size_t ended = occurrences(program.err(), "overlay editor draft ended");
        for (const auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
            x().run("xdotool windowactivate --sync " + std::to_string(game_id));
            if (press(deadline).starts_with("overlay placement shortcut: placing started")) {
                const std::string id = wait_for_window(editing, 30s);
                for (const auto placed = std::chrono::steady_clock::now() + 30s;
                     !id.empty() && window_rect(id) != game_at && std::chrono::steady_clock::now() < placed;)
                    std::this_thread::sleep_for(100ms);
                if (occurrences(program.err(), "overlay editor draft ended") > ended) return {};
                return window_rect(id) == game_at ? id : std::string();
            }
            std::this_thread::sleep_for(500ms);
        }
        return {};
    };

    // The editor lies over the game's client area.
    std::string editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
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
    // Waits until the editor draws the widget's grip `by` pixels from where
    // the scene first had it: the page has laid itself out over the game and
    // takes the pointer there.
    const auto grip_drawn = [&](int by_x, int by_y) {
        const devices::DesktopRect grip{
            game_at->x + static_cast<std::int32_t>(std::lround((rect["x"].get<double>() + rect["width"].get<double>()) * 1000)) + by_x - 7,
            game_at->y + static_cast<std::int32_t>(std::lround((rect["y"].get<double>() + rect["height"].get<double>()) * 600)) + by_y - 7,
            1, 1};
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            if (screen_pixels(desktop_.display(), grip) == std::vector<std::uint32_t>{kEditorGripColour}) return true;
        }
        return false;
    };
    const auto drag = [&](const std::string& window) {
        if (!grip_drawn(0, 0)) return false;
        x().run("xdotool mousemove --window " + window + " " + std::to_string(cx) + " " + std::to_string(cy) +
                " mousedown 1 mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy) + " mouseup 1");
        return !wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=2 dirty=true'", 30s)
                    .empty();
    };
    const auto click_button = [&](const std::string& window, int offset) {
        x().run("xdotool mousemove --window " + window + " " + std::to_string(500 + offset) + " 22 click 1");
    };

    // With the game in front again, the overlay window over its client area, as the editor was.
    const auto overlay_over_game = [&]() -> std::optional<devices::DesktopRect> {
        x().run("xdotool windowactivate --sync " + std::to_string(game_id));
        const std::string id = wait_for_window("--onlyvisible --name '^Overlay scene \\| static=[0-9]+ visual=[1-9]'");
        return id.empty() ? std::nullopt : window_rect(id);
    };
    // The stretch of the widget's place that the drag leaves, and the one it
    // reaches, on the screen: within them the widget as drawn is told from
    // the bare game. A few pixels in from their edges, clear of rounding.
    const auto edge = [](double fraction, std::uint32_t side) {
        return static_cast<std::int32_t>(std::lround(fraction * side));
    };
    const auto stretches = [&](const devices::DesktopRect& on) {
        const std::int32_t left = on.x + edge(rect["x"].get<double>(), on.width);
        const std::int32_t top = on.y + edge(rect["y"].get<double>(), on.height);
        const std::int32_t width = edge(rect["x"].get<double>() + rect["width"].get<double>(), on.width) - (left - on.x);
        const std::int32_t height = edge(rect["y"].get<double>() + rect["height"].get<double>(), on.height) - (top - on.y);
        const auto inset = [](std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h) {
            return devices::DesktopRect{x0 + 3, y0 + 3, static_cast<std::uint32_t>(std::max(w - 6, 0)),
                                         static_cast<std::uint32_t>(std::max(h - 6, 0))};
        };
        const std::int32_t step = std::abs(dx);
        return std::pair{inset(dx > 0 ? left : left + width - step, top, step, height),
                         inset(dx > 0 ? left + width : left - step, top + dy, step, height)};
    };
    // Waits for the widget to be drawn on the stretch `covered` and not on
    // `bare`: its panel hides the game wholly, while what else the overlay
    // draws (other widgets' edges, the speed trace) may cross the bare one.
    const auto drawn_on = [&](const devices::DesktopRect& covered, const devices::DesktopRect& bare) {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            const double on_covered = bare_game_share(desktop_.display(), covered);
            const double on_bare = bare_game_share(desktop_.display(), bare);
            if (on_covered >= 0 && on_covered < 0.02 && on_bare > 0.5) return true;
        }
        return false;
    };

    // Dragged and discarded: the store is as it was, and the editor goes.
    ASSERT_TRUE(drag(editor)) << x().run("xdotool getwindowname " + editor);
    click_button(editor, 96);
    EXPECT_TRUE(window_gone("--onlyvisible --name 'overlay editor'"))
        << x().run("xdotool getwindowname " + editor) << program.err();
    EXPECT_EQ(file_bytes(store()), initial);
    // The widget is drawn where the scene has it.
    const std::optional<devices::DesktopRect> overlay_at = overlay_over_game();
    ASSERT_TRUE(overlay_at) << program.err();
    EXPECT_EQ(*overlay_at, *game_at);
    const auto [left_behind, reached] = stretches(*overlay_at);
    EXPECT_TRUE(drawn_on(left_behind, reached))
        << bare_game_share(desktop_.display(), left_behind) << " " << bare_game_share(desktop_.display(), reached);

    // Dragged again, resized by its grip, the resize undone, and saved: one
    // new revision with the widget moved by the drag and its size as it was.
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    ASSERT_TRUE(drag(editor)) << x().run("xdotool getwindowname " + editor);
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
    // On a loaded machine a click can land while the page is still busy with
    // the last change; a driver clicks again, and so does the test.
    bool closed = false;
    for (int click = 0; click < 3 && !closed; ++click) {
        click_button(editor, 0);
        closed = window_gone("--onlyvisible --name 'overlay editor'", 10s);
    }
    EXPECT_TRUE(closed) << program.err();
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
    // The overlay over the game draws the widget where the commit put it; its window stays on the game.
    const std::optional<devices::DesktopRect> overlay_now = overlay_over_game();
    ASSERT_TRUE(overlay_now) << program.err();
    EXPECT_EQ(*overlay_now, *game_at);
    EXPECT_TRUE(drawn_on(reached, left_behind))
        << bare_game_share(desktop_.display(), left_behind) << " " << bare_game_share(desktop_.display(), reached);

    // Moved again and saved by a second press of the shortcut.
    const auto nudge = [&](const std::string& window, int by) {
        if (!grip_drawn(dx + by, dy + by)) return false;
        x().run("xdotool mousemove --window " + window + " " + std::to_string(cx + dx + by) + " " +
                std::to_string(cy + dy + by) + " mousedown 1 mousemove_relative -- 5 5 mouseup 1");
        return !wait_for_window("--onlyvisible --name 'overlay editor \\| state=editing.*revision=2'", 30s).empty();
    };
    editor = begin();
    ASSERT_FALSE(editor.empty()) << program.err();
    ASSERT_TRUE(nudge(editor, 0)) << x().run("xdotool getwindowname " + editor);
    // A press that meets the editor's watcher looking at the draft is
    // answered busy and saves nothing; a driver presses again, and so does the test.
    std::string answer;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && (answer.empty() || answer.find("reason=Busy") != std::string::npos);)
        answer = press(deadline);
    ASSERT_TRUE(answer.starts_with("overlay placement shortcut: positions saved")) << program.err();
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
    ASSERT_TRUE(nudge(editor, 5)) << x().run("xdotool getwindowname " + editor);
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
