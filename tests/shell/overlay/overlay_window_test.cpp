// An overlay window of the windowed shell over the stand-in game window, on
// a desktop of the test's own with a window manager and a compositing
// manager: built while the shell runs, hidden and without the focus, placed
// exactly over the game's client area, transparent, on top, off the taskbar,
// drawing what its page receives, and hidden and closed again. The screenshot
// it takes is the one in the docs.

#include "shell/gtk.hpp"
#include "support/eventually.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace zv::shell {
namespace {

using namespace std::chrono_literals;

// What the window manager and the X server say of a window, by id.
struct Seen {
    // The raw xprop text, searched later for window states and decoration hints. It is filled only
    // for the shown overlay.
    std::string properties;
    std::string geometry;
};

// Takes the id from the root window's property and returns it as lower-case hex with its 0x
// prefix, or an empty string when the property holds no match. Callers compare it as text with
// hex().
std::string active_window(const test::Xvfb& x) {
    std::smatch id;
    const std::string root = x.run("xprop -root _NET_ACTIVE_WINDOW");
    return std::regex_search(root, id, std::regex("window id # (0x[0-9a-f]+)")) ? id[1].str() : std::string();
}

// Writes an id the way active_window() reads it, so 255 becomes 0xff, without leading zeros.
std::string hex(unsigned long id) {
    std::ostringstream out;
    out << "0x" << std::hex << id;
    return out.str();
}

// The test thread runs the shell's loop while a worker drives the window and stores what it sees
// in locals. Apart from the setup checks, the assertions come after the worker is joined.
TEST(GtkOverlayWindow, ABuiltOverlayCoversTheGameWithoutTakingItsFocusAndDrawsWhatItReceives) {
    test::TestDesktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "the test desktop did not start";
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    const auto& x = desktop.x();

    test::DesktopProgram game(desktop.display(), {ZV_STAND_IN_GAME, "--geometry", "900x560+140+90", "--title",
                                                  "stand-in game"});
    const auto line = game.line();
    ASSERT_TRUE(line) << "the stand-in game did not start";
    // The id is the decimal number after the first space of the printed line.
    const unsigned long game_id = std::stoul(line->substr(line->find(' ') + 1));
    // Activation is requested again on each try until the window manager reports it. The game must
    // hold the focus before the overlay appears, or the later focus check would prove nothing.
    ASSERT_TRUE(test::eventually([&] {
        x.run("xdotool windowactivate " + std::to_string(game_id));
        return active_window(x) == hex(game_id);
    }, 10s));
    // The game's client area on the screen.
    std::smatch at;
    // The position is read back from the server because a window manager may shift the client area
    // from the 140,90 asked for.
    const std::string info = x.run("xwininfo -id " + std::to_string(game_id));
    ASSERT_TRUE(std::regex_search(info, at, std::regex(R"(Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+))")))
        << info;
    const int game_x = std::stoi(at[1]);
    const int game_y = std::stoi(at[2]);

    GtkOptions options;
    options.args = {"gtk_overlay_test"};
    options.bundle_identifier = "gtk-overlay-test";
    auto built = GtkShell::create(std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;

    // Atomic because the page-load callback raises it while the worker polls it. The plain locals
    // below are written by the worker and read here only after the join.
    std::atomic<int> loads{0};
    std::string built_error;
    Seen shown;
    Seen hidden_state;
    std::string active_after_show;
    std::string title_shown;
    std::string title_hidden;
    bool closed = false;
    std::string overlay_id;
    std::jthread worker;
    // Ends a stuck run with code 2 after 900 sleeps of 100 ms, about 90 seconds. The short sleeps
    // let a stop request be noticed quickly.
    std::jthread bound([&shell](std::stop_token stop) {
        for (int i = 0; i < 900 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        if (!stop.stop_requested()) shell.request_exit(2);
    });
    auto code = shell.run([&](Shell& app) {
        worker = std::jthread([&] {
            WindowBuild build{
                .label = "divuved-overlay-scene",
                .url = "overlay-scene.html",
                .title = "Vodeviv live overlay candidate",
                .initialization_script = "globalThis.__divuvedRigExecution = 'test';",
                .on_page_load = [&](Window&, PageLoad load) {
                    if (load == PageLoad::finished) ++loads;
                },
                .settings = {.visible = false, .transparent = true, .decorations = false, .shadow = false,
                             .resizable = false, .always_on_top = true, .skip_taskbar = true, .focused = false,
                             .focusable = false},
            };
            auto window = app.build_window(build);
            if (!window) {
                built_error = window.error();
                app.request_exit(1);
                return;
            }
            // A second window under the same label is refused.
            if (app.build_window(build)) built_error = "a second window took the same label";
            // The scripts below need the loaded page to run in, so they wait for the first
            // finished load.
            test::eventually([&] { return loads.load() > 0; }, 60s);
            auto& w = **window;
            // Placement comes before show(), and the first call that fails skips the rest of the
            // chain.
            const bool placed = w.set_ignore_cursor_events(true) && w.set_position(game_x, game_y) &&
                                w.set_inner_size({900, 560});
            // This JSON is pasted into the script as an object literal, whereas the trace goes
            // inside a single-quoted string for JSON.parse and so must hold no single quote or
            // backslash.
            const std::string frame =
                R"({"widgets":[{"kind":"standings","rect":{"x":24,"y":24,"width":320,"height":150},)"
                R"("leader":"Car 7","gap":"+1.204"},{"kind":"deltaBar","rect":{"x":520,"y":24,"width":340,)"
                R"("height":70},"deltaS":-0.183}]})";
            const std::string trace = R"([{"schemaVersion":1,"speed":[40,62,81,97,110,118,121,117,104,92,88,95]}])";
            // Each global is set before its event is dispatched, so a listener that reads it finds
            // the new value.
            const bool drawn =
                w.evaluate_script("globalThis.__divuvedOverlayVisual=" + frame +
                                  ";globalThis.dispatchEvent(new CustomEvent('divuved-overlay-visual'));") &&
                w.evaluate_script("{const b=JSON.parse('" + trace +
                                  "');globalThis.__divuvedOverlayTrace=b[b.length-1];for(const x of b)"
                                  "globalThis.dispatchEvent(new CustomEvent('divuved-overlay-trace',{detail:x}));}");
            if (!placed || !drawn || !w.show()) built_error = "a window call failed";
            test::eventually([&] {
                // The page reports through its window title: visual=1 and trace=1 must both appear
                // on a visible window.
                overlay_id = x.run("xdotool search --onlyvisible --name '^Overlay scene \\| static=0 visual=1 trace=1'");
                return !overlay_id.empty();
            }, 30s);
            // The search prints one id per line. Only the first is kept, and an empty result stays
            // empty.
            overlay_id = overlay_id.substr(0, overlay_id.find('\n'));
            // Placed where asked: the window manager may take a moment.
            test::eventually([&] {
                shown.geometry = x.run("xwininfo -id " + overlay_id);
                // The closing newline keeps a position of 14 from matching 140.
                return shown.geometry.find("Absolute upper-left X:  " + std::to_string(game_x) + "\n") !=
                       std::string::npos;
            }, 10s);
            shown.properties = x.run("xprop -id " + overlay_id);
            active_after_show = active_window(x);
            title_shown = x.run("xdotool getwindowname " + overlay_id);
            // Leaves time for the overlay to be composited before the screen is captured.
            std::this_thread::sleep_for(500ms);
            x.run("import -window root " + std::string(ZV_OVERLAY_SCREENSHOT));

            w.evaluate_script("globalThis.dispatchEvent(new CustomEvent('divuved-overlay-hide'));");
            w.hide();
            test::eventually([&] {
                title_hidden = x.run("xdotool getwindowname " + overlay_id);
                return title_hidden.find("hide=1") != std::string::npos;
            }, 10s);
            hidden_state.geometry = x.run("xwininfo -id " + overlay_id);
            // Order matters: after a successful close the label must no longer resolve, and show()
            // on the closed window must return an error.
            closed = w.close().has_value() && app.window("divuved-overlay-scene") == nullptr &&
                     !w.show().has_value();
            app.request_exit(0);
        });
    });
    // The join must precede the checks, since run() can also return through the time limit while
    // the worker is still busy.
    worker.join();
    bound.request_stop();
    ASSERT_TRUE(code) << code.error();
    // Code 1 means the window could not be built, and 2 that the time limit passed.
    ASSERT_EQ(*code, 0) << built_error;
    EXPECT_TRUE(built_error.empty()) << built_error;
    EXPECT_EQ(loads.load(), 1);
    ASSERT_FALSE(overlay_id.empty()) << "the overlay page never drew its frame";

    // A 32-bit depth gives the window an alpha channel, which transparency needs.
    EXPECT_NE(shown.geometry.find("Depth: 32"), std::string::npos) << shown.geometry;
    EXPECT_NE(shown.geometry.find("Absolute upper-left Y:  " + std::to_string(game_y) + "\n"), std::string::npos)
        << shown.geometry;
    EXPECT_NE(shown.geometry.find("Width: 900\n"), std::string::npos) << shown.geometry;
    EXPECT_NE(shown.geometry.find("Height: 560\n"), std::string::npos) << shown.geometry;
    EXPECT_NE(shown.properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << shown.properties;
    EXPECT_NE(shown.properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << shown.properties;
    // The first value marks the decorations field as set, and the zero in that field asks for no
    // frame.
    EXPECT_NE(shown.properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
        << shown.properties;
    // Shown, it left the game in front.
    EXPECT_EQ(active_after_show, hex(game_id));
    // The window still exists at this point, so the server can describe it as unmapped.
    EXPECT_NE(hidden_state.geometry.find("Map State: IsUnMapped"), std::string::npos) << hidden_state.geometry;
    EXPECT_TRUE(closed);

    // The screenshot shows the overlay's panels over the game's blue.
    const std::string colours = x.run(std::string("identify -format %k ") + ZV_OVERLAY_SCREENSHOT);
    // Counts distinct colours. Output that is not a number reads as 0 and fails too.
    EXPECT_GT(std::atoi(colours.c_str()), 16) << "the screenshot is blank: " << colours;
}

}  // namespace
}  // namespace zv::shell
