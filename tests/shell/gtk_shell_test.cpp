// The windowed shell's bridge, with a probe page of the test's own, on a
// display of the suite's own: what a page may send, what it gets back, where
// it may go.

#include "gtk_test_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace zv::shell {
namespace {

using namespace std::chrono_literals;

// Sends every case straight to the message handler (as a page could without
// the bridge) and reads the replies, then one call through the bridge; waits for an event from the
// native side, tries to leave for another site, and reports all it got.
constexpr std::string_view kProbePage = R"(<!doctype html><title>probe</title><script src="probe.js"></script>)";
constexpr std::string_view kProbeScript = R"JS(
'use strict';
const answers = [];
window.__zv.listen('refused', (answer) => answers.push(answer));
// Each message has its answer line as its reply, read or not.
const replies = [];
const post = (m) => replies.push(window.webkit.messageHandlers.zv.postMessage(m).then((line) => answers.push(JSON.parse(line))));
post('{');
post({ id: 'object' });
post('x'.repeat(50 * 1024 * 1024));
post(JSON.stringify({ id: 'unknown', cmd: 'no_such_command' }));
post(JSON.stringify({ id: 'other', cmd: 'echo', window: 'overlay' }));
post(JSON.stringify({ id: 'own', cmd: 'echo', window: 'main' }));
post(JSON.stringify({ id: 'twice', cmd: 'answer_twice' }));
(async () => {
  await Promise.all(replies);
  const echoed = await window.__zv.invoke('echo', { n: 7 });
  const missing = await fetch('zv://app/missing.js').then((r) => r.status, (e) => String(e));
  const script = await fetch('zv://app/probe.js').then((r) => r.headers.get('content-type'), (e) => String(e));
  const event = await new Promise((resolve) => {
    window.__zv.listen('test:ping', resolve);
    window.__zv.invoke('ready', {});
  });
  location.href = 'http://example.invalid/';
  await new Promise((resolve) => setTimeout(resolve, 500));
  await window.__zv.invoke('report', { answers, echoed, missing, script, event, page: location.href });
})();
)JS";

constexpr gtk::Asset kProbeAssets[] = {{"index.html", kProbePage}, {"probe.js", kProbeScript}};

TEST(GtkAssets, OnlyTheListedFilesAnswerWithTheirTypesAndTheRootIsTheIndex) {
    for (const auto& [path, status, type] : std::vector<std::tuple<std::string, int, std::string>>{
             {"/", 200, "text/html; charset=utf-8"},
             {"/probe.js", 200, "text/javascript; charset=utf-8"},
             {"probe.js", 200, "text/javascript; charset=utf-8"},
             {"/missing.js", 404, "text/plain; charset=utf-8"},
             {"/../probe.js", 404, "text/plain; charset=utf-8"},
             {"/./probe.js", 404, "text/plain; charset=utf-8"},
             {"//etc/passwd", 404, "text/plain; charset=utf-8"},
             {"/probe.js?x=1", 404, "text/plain; charset=utf-8"},
         }) {
        const auto answer = gtk::find_asset(kProbeAssets, path);
        EXPECT_EQ(answer.status, status) << path;
        EXPECT_EQ(answer.content_type, type) << path;
    }
    EXPECT_EQ(gtk::find_asset(kProbeAssets, "/").bytes, kProbePage);
    // The front end of the build is in the executable, its main page first of all.
    EXPECT_EQ(gtk::find_asset(gtk::assets(), "/index.html").status, 200);
    EXPECT_EQ(gtk::find_asset(gtk::assets(), "/overlay.html").status, 200);
}

TEST(GtkShellBridge, APageGetsOneAnswerPerRequestAndItsBadRequestsAreRefusedTheHeadlessWay) {
    const auto& x = suite_display();
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    auto built = test_shell({WindowConfig{"main", "probe", {640, 480}, true, "index.html", {}}}, kProbeAssets);
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;

    Json report;
    std::vector<std::string> callers;
    shell.set_invoke_handler([&](Invocation&& inv) {
        callers.push_back(inv.window_label);
        if (take_report(inv, report, shell)) return true;
        if (inv.command == "echo") {
            Json back = inv.args;
            back["window"] = inv.window_label;
            inv.responder.resolve(std::move(back));
        } else if (inv.command == "answer_twice") {
            inv.responder.resolve("first");
            inv.responder.resolve("second");
        } else if (inv.command == "ready") {
            inv.responder.resolve(nullptr);
            shell.emit("test:ping", Json{{"n", 1}});
        } else {
            return false;
        }
        return true;
    });
    auto code = run_bounded(shell);
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "the page did not report";

    std::map<std::string, Json> by_id;
    std::vector<std::string> unread;
    for (const auto& answer : report["answers"]) {
        if (answer["id"].is_null()) {
            unread.push_back(answer["err"].get<std::string>());
        } else {
            EXPECT_FALSE(by_id.contains(answer["id"].get<std::string>())) << "answered twice: " << answer.dump();
            by_id[answer["id"].get<std::string>()] = answer;
        }
    }
    ASSERT_EQ(unread.size(), 3u) << report.dump();
    EXPECT_TRUE(unread[0].starts_with("invalid request: ")) << unread[0];
    EXPECT_EQ(unread[1], "invalid request: expected the request as JSON text");
    EXPECT_EQ(unread[2], "invalid request: line longer than 16777216 bytes");
    EXPECT_EQ(by_id["unknown"], (Json{{"id", "unknown"}, {"err", "Command no_such_command not found"}}));
    EXPECT_EQ(by_id["other"],
              (Json{{"id", "other"}, {"err", "invalid request: `window`: a page calls only as its own window"}}));
    EXPECT_EQ(by_id["own"], (Json{{"id", "own"}, {"ok", {{"window", "main"}}}}));
    EXPECT_EQ(by_id["twice"], (Json{{"id", "twice"}, {"ok", "first"}}));
    EXPECT_EQ(by_id.size(), 4u) << report.dump();

    EXPECT_EQ(report["echoed"], (Json{{"n", 7}, {"window", "main"}}));
    EXPECT_EQ(report["missing"], 404);
    EXPECT_EQ(report["script"], "text/javascript; charset=utf-8");
    EXPECT_EQ(report["event"], (Json{{"n", 1}}));
    EXPECT_EQ(report["page"], "zv://app/index.html");
    for (const auto& caller : callers) EXPECT_EQ(caller, "main");
}

// Background work reaches the windows from its own threads: each call is made
// on the main thread and its result handed back.
TEST(GtkShellBridge, WindowCallsFromAnotherThreadAreMadeOnTheMainThread) {
    const auto& x = suite_display();
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    // A page without a title of its own, which would take the window's.
    static constexpr gtk::Asset kPlain[] = {{"index.html", "<!doctype html><p>plain</p>"}};
    auto built = test_shell({WindowConfig{"main", "before", {640, 480}, false, "index.html", {}}}, kPlain);
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;
    EXPECT_EQ(shell.window("overlay"), nullptr);

    std::vector<std::string> seen;
    std::jthread worker;
    auto code = shell.run([&](Shell& app) {
        // The loop ends however the checks go.
        worker = std::jthread([&] {
            [&] {
                auto window = app.window("main");
                ASSERT_NE(window, nullptr);
                EXPECT_FALSE(app.on_main_thread());
                EXPECT_EQ(window->is_visible(), false);
                EXPECT_TRUE(window->set_title("renamed from a worker"));
                EXPECT_TRUE(window->show());
                EXPECT_EQ(window->is_visible(), true);
                seen.push_back(x.run("xdotool search --onlyvisible --name 'renamed from a worker'"));
                // The window system's id of the window is the one the desktop lists.
                const auto handle = window->native_handle();
                ASSERT_TRUE(handle) << handle.error();
                EXPECT_EQ(std::to_string(*handle), seen.back().substr(0, seen.back().find('\n')));
                EXPECT_TRUE(window->set_zoom(16.0 / 13.0));
                EXPECT_FALSE(window->set_zoom(0.0));
                EXPECT_EQ(window->navigate("https://example.invalid/").error(),
                          "a window shows only the application's pages, not https://example.invalid/");
                EXPECT_TRUE(window->navigate("index.html"));
                EXPECT_TRUE(window->hide());
                EXPECT_EQ(window->is_visible(), false);
                auto monitor = app.primary_monitor();
                ASSERT_TRUE(monitor && *monitor);
                EXPECT_EQ((*monitor)->area, (PhysicalRect{0, 0, 1280, 800}));
            }();
            app.request_exit(0);
        });
    });
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].empty()) << "the title set from the worker is not on screen";
}

// A page whose calls are answered later, from other threads, and that reports what it got.
constexpr std::string_view kLaterPage = R"(<!doctype html><title>later</title><script src="later.js"></script>)";
constexpr std::string_view kLaterScript = R"JS(
'use strict';
(async () => {
  const got = await Promise.all([1, 2, 3].map((n) => window.__zv.invoke('later', { n })));
  await window.__zv.invoke('report', { got });
})();
)JS";
constexpr gtk::Asset kLaterAssets[] = {{"index.html", kLaterPage}, {"later.js", kLaterScript}};

// Runs the page of `kLaterAssets`, its "later" calls answered each from a thread of its own.
Json run_later_page() {
    auto built = test_shell({WindowConfig{"main", "later", {320, 240}, true, "index.html", {}}}, kLaterAssets);
    if (!built) return Json(built.error().text);
    auto& shell = **built;
    Json report;
    std::vector<std::jthread> answering;
    shell.set_invoke_handler([&](Invocation&& inv) {
        if (take_report(inv, report, shell)) return true;
        if (inv.command != "later") return false;
        answering.emplace_back([responder = std::move(inv.responder), n = inv.args["n"]]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * n.get<int>()));
            responder.resolve(Json{{"n", n}});
        });
        return true;
    });
    auto code = run_bounded(shell);
    answering.clear();
    if (!code || *code != 0) return Json("the page did not report");
    return report;
}

TEST(GtkShellBridge, AnswersGivenOnOtherThreadsReachThePageOnceEach) {
    ASSERT_FALSE(suite_display().display().empty()) << "Xvfb did not start";
    EXPECT_EQ(run_later_page(), Json::parse(R"({"got":[{"n":1},{"n":2},{"n":3}]})"));
}

// Without a GPU the only GL is the software renderer, which the program's
// process has no use for: once a page has run, no GL driver is mapped in it.
TEST(GtkShellBridge, WithoutAGpuNoGlDriverIsMappedIntoTheProgram) {
    std::error_code error;
    for (const auto& node : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (node.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU";
    }
    ASSERT_FALSE(suite_display().display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(run_later_page().contains("got"));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        EXPECT_EQ(line.find("/dri/"), std::string::npos) << line;
        EXPECT_EQ(line.find("libLLVM"), std::string::npos) << line;
    }
}

// A message dialog and the folder picker, asked for from a worker, are the
// toolkit's own windows; closing each with Escape answers once, without a choice.
TEST(GtkShellBridge, DialogsClosedWithEscapeAnswerOnceWithoutAChoice) {
    const auto& x = suite_display();
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    auto built = test_shell({}, {});
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;

    std::vector<DialogOutcome> outcomes;
    std::vector<std::optional<std::filesystem::path>> folders;
    const auto press_escape_on = [&x](const std::string& title) {
        for (int i = 0; i < 100; ++i) {
            const std::string id = x.run("xdotool search --onlyvisible --name '" + title + "' | head -1");
            if (!id.empty()) {
                x.run("xdotool windowfocus --sync " + id.substr(0, id.find('\n')) + " key Escape");
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    std::jthread worker;
    auto code = run_bounded(shell, [&](Shell& app) {
        worker = std::jthread([&] {
            app.message_dialog(MessageDialog{"Unsaved results", "Quit anyway?", std::pair{"Quit", "Stay"}},
                               [&](DialogOutcome outcome) { outcomes.push_back(outcome); });
            EXPECT_TRUE(press_escape_on("Unsaved results"));
            // The picker's answer ends the run; the dialog's came before it.
            app.pick_folder([&](std::optional<std::filesystem::path> folder) {
                folders.push_back(folder);
                app.request_exit(0);
            });
            EXPECT_TRUE(press_escape_on("Choose a folder"));
        });
    });
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(outcomes, std::vector<DialogOutcome>{DialogOutcome::closed});
    EXPECT_EQ(folders, std::vector<std::optional<std::filesystem::path>>{std::nullopt});
}

// Each page says when it is ready and reports every press of the pointer on it.
constexpr std::string_view kGamePage = R"HTML(<!doctype html><title>stand-in game</title>
<body style="margin:0;width:100vw;height:100vh;background:#2860a0"><script src="press.js"></script></body>)HTML";
constexpr std::string_view kOverlayPage = R"HTML(<!doctype html><title>overlay</title>
<body style="margin:0;width:100vw;height:100vh;background:rgba(40,160,90,0.5)"><script src="press.js"></script></body>)HTML";
constexpr std::string_view kPressScript = R"JS(
'use strict';
document.addEventListener('mousedown', () => window.__zv.invoke('pressed', {}));
window.addEventListener('load', () => window.__zv.invoke('ready', {}));
)JS";
constexpr gtk::Asset kPressAssets[] = {
    {"game.html", kGamePage}, {"overlay.html", kOverlayPage}, {"press.js", kPressScript}};

// An overlay over a game's window: borderless, with an alpha channel, on top
// and off the taskbar, and a click on it lands in the game below.
TEST(GtkShellBridge, AnOverlayWindowLetsTheClickThroughToTheGameBelow) {
    const auto& x = suite_display();
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    WindowConfig game{"game", "stand-in game", {640, 480}, true, "game.html", {}};
    WindowConfig overlay{"overlay", "overlay", {400, 300}, true, "overlay.html",
                         WindowStyle{.decorations = false, .transparent = true, .always_on_top = true,
                                     .skip_taskbar = true, .click_through = true}};
    auto built = test_shell({game, overlay}, kPressAssets);
    ASSERT_TRUE(built) << built.error().text;
    auto& shell = **built;

    std::set<std::string> ready;
    std::vector<std::string> pressed;
    std::string properties;
    std::string geometry;
    std::jthread checker;
    shell.set_invoke_handler([&](Invocation&& inv) {
        if (inv.command == "ready") {
            ready.insert(inv.window_label);
            if (ready.size() == 2) {
                checker = std::jthread([&] {
                    const std::string id = x.run("xdotool search --name '^overlay$' | head -1");
                    properties = x.run("xprop -id " + id);
                    geometry = x.run("xwininfo -id " + id);
                    // Inside both windows, which sit at the screen's corner.
                    x.run("xdotool mousemove 100 100 click 1");
                    std::this_thread::sleep_for(1s);
                    shell.request_exit(0);
                });
            }
        } else if (inv.command == "pressed") {
            pressed.push_back(inv.window_label);
        } else {
            return false;
        }
        inv.responder.resolve(nullptr);
        return true;
    });
    auto code = run_bounded(shell);
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "the pages did not both load";

    EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    // The window manager's hints without decorations (their third field).
    EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << properties;
    EXPECT_NE(geometry.find("Depth: 32"), std::string::npos) << geometry;
    EXPECT_EQ(pressed, std::vector<std::string>{"game"});
}

}  // namespace
}  // namespace zv::shell
