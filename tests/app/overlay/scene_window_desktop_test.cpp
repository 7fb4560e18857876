// The overlay scene window of the windowed shell over the stand-in game, on a
// desktop with a window manager and a compositing manager: a presentation
// that matches what the observer sees is placed over the game and shown
// without taking its focus; a frame over the byte cap hides the window and
// is warned about once; at another scale than the observer sees, or with
// another window or nothing of the game in front, the presentation is refused.

#include "app/overlay_scene_window.hpp"

#include "app/overlay_window_commands.hpp"
#include "shell/gtk.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using overlays::SimWindowObservation;

// Starts a program on the test desktop and keeps its handle together with the id of the window it
// opens. The id stays 0 when the program prints no line, so callers test for 0 before using it.
struct Started {
    test::DesktopProgram program;
    devices::DesktopWindowId window = 0;
    Started(const test::TestDesktop& desktop, std::vector<std::string> args) : program(desktop.display(), args) {
        // The id is what follows the first space: "window 4194307" gives 4194307. Text there that
        // is not a number makes stoul throw.
        if (auto line = program.line()) window = std::stoul(line->substr(line->find(' ') + 1));
    }
};

TEST(OverlaySceneWindowDesktop, AMatchingPresentationIsShownOverTheGameAndAnyOtherFrontRefusesIt) {
    test::TestDesktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "the test desktop did not start";
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    const auto& x = desktop.x();
    // connect takes no display name, so DISPLAY has to point at the test desktop before this call
    // and before the shell is built.
    auto connected = devices::DesktopWindows::connect();
    ASSERT_TRUE(connected) << connected.error();
    std::shared_ptr<devices::DesktopWindows> windows = std::move(*connected);
    auto observer = std::make_shared<overlays::SimWindowObserver>(windows);
    const auto activate = [&](devices::DesktopWindowId id) {
        // The activation is asked for again on every poll, until the window is reported in front
        // or ten seconds pass. A failed read and an empty foreground both count as not yet.
        return test::eventually([&] {
            x.run("xdotool windowactivate " + std::to_string(id));
            const auto front = windows->foreground();
            return front && *front == std::optional(id);
        }, 10s);
    };

    Started game(desktop, {ZV_STAND_IN_GAME, "--geometry", "800x500+160+120"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));
    std::optional<SimWindowObservation> seen;
    // An error, or an answer other than an observation, leaves seen empty and the poll goes on.
    // The presentations below dereference seen, so nothing may be handed over before this holds.
    ASSERT_TRUE(test::eventually([&] {
        auto answer = observer->observe_overlay_window(core::SimulatorKind::iracing);
        if (answer && std::holds_alternative<SimWindowObservation>(*answer)) seen = std::get<SimWindowObservation>(*answer);
        return seen.has_value();
    }, 10s));

    shell::GtkOptions options;
    options.args = {"scene_window_desktop_test"};
    options.bundle_identifier = "scene-window-desktop-test";
    auto built = shell::GtkShell::create(std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;
    auto host = OverlaySceneWindow::create(shell, observer, [] { return std::optional<std::string>("es"); });

    // Capturing starts before the first frame is handed over, so the warning count at the end
    // covers both frames over the cap.
    test::LogCapture log("warn");
    std::string language;
    // Builds a fresh presentation for each hand-over, so its 30 second deadline runs from that
    // moment. Placement and expectation both come from seen, and the fence answers Current every
    // time, so a refusal has to come from something else.
    const auto presentation = [&](bool over_cap) {
        overlays::ScenePresentation p;
        p.placement = {seen->x, seen->y, seen->width, seen->height};
        p.expected = *seen;
        p.fence.check = [] { return overlays::FenceVerdict::Current; };
        p.deadline = overlays::SceneClock::now() + 30s;
        p.handed_over = overlays::SceneClock::now();
        // Records the language it was asked for, then returns either no script, which stands for a
        // frame over the cap, or a small one. The script sets the global before it dispatches the
        // event, so a listener finds the frame in place.
        p.build_script = [&language, over_cap](std::string_view lang, std::size_t) -> std::optional<std::string> {
            language = std::string(lang);
            if (over_cap) return std::nullopt;
            return std::string(R"(globalThis.__divuvedOverlayVisual={"widgets":[{"kind":"relative","rect":{"x":20,)"
                               R"("y":20,"width":300,"height":120},"ahead":"+0.8"}]};)"
                               "globalThis.dispatchEvent(new CustomEvent('divuved-overlay-visual'));");
        };
        return p;
    };

    // Filled by the worker and checked after it has been joined. Each default makes its check
    // fail, so a step that is skipped or times out cannot pass unnoticed.
    struct Report {
        bool shown = false;
        std::string geometry;
        std::string front;
        bool hidden_over_cap = false;
        std::uint64_t byte_cap = 0;
        bool refused_scale = false;
        bool refused_other = false;
        bool refused_minimized = false;
        std::uint64_t failed = 0;
    } report;
    std::jthread worker;
    // Bounds the whole run: 900 naps of 100 ms are 90 seconds, then the shell is told to exit with
    // 2. The short naps let a stop request end the thread quickly. Exit code 1 means the window
    // was not built, 0 that the worker reached its end.
    std::jthread bound([&shell](std::stop_token stop) {
        for (int i = 0; i < 900 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        if (!stop.stop_requested()) shell.request_exit(2);
    });
    auto code = shell.run([&](shell::Shell& app) {
        // The steps poll and sleep for seconds, so they run on their own thread while shell.run
        // goes on.
        worker = std::jthread([&] {
            if (!host->build_window("practice")) return app.request_exit(1);
            // Handed over while the page loads: the load's step shows it.
            host->hand_over(presentation(false));
            host->request_step();
            report.shown = test::eventually([&] { return host->shown(); }, 30s);
            std::string id;
            test::eventually([&] {
                id = x.run("xdotool search --onlyvisible --name 'visual=1' | head -1");
                return !id.empty();
            }, 30s);
            report.geometry = x.run("xwininfo -id " + id.substr(0, id.find('\n')));
            // A failed read and no window in front both become "0", which never equals the game's
            // id.
            report.front = std::to_string(windows->foreground().value_or(std::nullopt).value_or(0));

            // Two frames over the cap, one after the other: one warning.
            host->hand_over(presentation(true));
            host->request_step();
            // Waits for the first refusal before handing over the second frame, so the two are
            // counted apart. A timeout here shows in the next check, which needs exactly 2.
            test::eventually([&] { return host->counters().byte_cap_refusals.load() == 1; }, 10s);
            host->hand_over(presentation(true));
            host->request_step();
            report.hidden_over_cap = test::eventually([&] {
                return host->counters().byte_cap_refusals.load() == 2 && !host->shown();
            }, 10s);
            report.byte_cap = host->counters().byte_cap_refusals.load();

            // The game in front, but at another scale than the presentation expects.
            {
                // Refusals are measured against the count so far, so earlier ones do not matter.
                // Only the expected scale differs from what was observed.
                const auto before = host->counters().failed_hand_overs.load();
                auto p = presentation(false);
                p.expected.scale = 2.0;
                host->hand_over(std::move(p));
                host->request_step();
                report.refused_scale =
                    test::eventually([&] { return host->counters().failed_hand_overs.load() == before + 1; }, 10s) &&
                    host->needs_hide();
            }

            // At 300x200+300+300 this window lies wholly inside the game's 800x500+160+120, so the
            // game stays largely visible but is no longer in front.
            Started other(desktop, {ZV_OTHER_PROGRAM, "--geometry", "300x200+300+300"});
            if (other.window != 0 && activate(other.window)) {
                host->hand_over(presentation(false));
                host->request_step();
                report.refused_other = test::eventually([&] { return host->needs_hide(); }, 10s);
            }
            if (activate(game.window)) {
                x.run("xdotool windowminimize " + std::to_string(game.window));
                // The hand-over must wait until the observer no longer sees the game in front, or
                // the presentation could still match.
                test::eventually([&] { return !observer->still_in_front(game.window); }, 10s);
                const auto before = host->counters().failed_hand_overs.load();
                host->hand_over(presentation(false));
                host->request_step();
                report.refused_minimized =
                    test::eventually([&] { return host->counters().failed_hand_overs.load() > before; }, 10s);
            }
            report.failed = host->counters().failed_hand_overs.load();
            app.request_exit(0);
        });
    });
    // The report has no lock: the join makes the worker's writes visible here.
    worker.join();
    bound.request_stop();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0);

    EXPECT_TRUE(report.shown);
    EXPECT_EQ(language, "es");
    // The newline in the searched text keeps 160 from matching 1600.
    EXPECT_NE(report.geometry.find("Absolute upper-left X:  " + std::to_string(seen->x) + "\n"), std::string::npos)
        << report.geometry;
    EXPECT_NE(report.geometry.find("Absolute upper-left Y:  " + std::to_string(seen->y) + "\n"), std::string::npos)
        << report.geometry;
    EXPECT_NE(report.geometry.find("Width: 800\n"), std::string::npos) << report.geometry;
    // A 32 bit depth leaves room for an alpha channel, which the compositing manager needs to
    // blend the overlay with the game.
    EXPECT_NE(report.geometry.find("Depth: 32"), std::string::npos) << report.geometry;
    EXPECT_EQ(report.front, std::to_string(game.window)) << "the overlay took the game's focus";
    EXPECT_TRUE(report.hidden_over_cap);
    EXPECT_EQ(report.byte_cap, 2u);
    EXPECT_EQ(log.count("an overlay frame is over the byte cap and was not shown"), 1u) << log.text();
    EXPECT_TRUE(report.refused_scale);
    EXPECT_TRUE(report.refused_other);
    EXPECT_TRUE(report.refused_minimized);
    // One refusal each for the wrong scale, the other window and the minimized game.
    EXPECT_GE(report.failed, 3u);
}

}  // namespace
}  // namespace zv::app
