// The editor window over the stand-in game on a desktop of the test's own,
// with the shell's side recorded: the window is built once the watcher has a
// draft to show, applied once its page has loaded, lies over the game's
// client area with the state in its page, is focused once per window, and
// goes when the draft does or when the driver closes it.

#include "overlays/controller/controller.hpp"
#include "overlays/editor/editor_window.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/temp_dir.hpp"

#include "desktop_game.hpp"

namespace zv::overlays {
namespace {

using desktop_game::kGame;
using desktop_game::start_game;

// The shell's side: every call recorded, posts run when the test says.
class RecordedEditorDesk final : public EditorWindowDesk {
public:
    std::vector<std::string> calls;
    std::vector<std::string> scripts;
    std::vector<std::function<void()>> posted;
    std::function<void(bool)> page_load;
    devices::DesktopRect placed{};
    bool shown = false;

    bool post(std::function<void()> work) override {
        posted.push_back(std::move(work));
        return true;
    }
    std::expected<DesktopWindowId, std::string> build(std::function<void(bool)> on_page_load) override {
        calls.emplace_back("build");
        page_load = std::move(on_page_load);
        return DesktopWindowId{0x5eed};
    }
    std::expected<void, std::string> place(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) override {
        placed = {x, y, w, h};
        return record("place");
    }
    std::expected<void, std::string> evaluate(const std::string& script) override {
        scripts.push_back(script);
        return record("evaluate");
    }
    std::expected<void, std::string> ignore_pointer(bool ignore) override {
        return record(ignore ? "ignore_pointer" : "accept_pointer");
    }
    std::expected<void, std::string> show() override {
        shown = true;
        return record("show");
    }
    std::expected<void, std::string> focus() override { return record("focus"); }
    std::expected<void, std::string> hide() override {
        shown = false;
        return record("hide");
    }
    std::expected<void, std::string> close() override { return record("close"); }

    void run_posted() {
        while (!posted.empty()) {
            auto work = std::move(posted.front());
            posted.erase(posted.begin());
            work();
        }
    }
    std::size_t count(std::string_view call) const { return std::ranges::count(calls, call); }

private:
    std::expected<void, std::string> record(std::string call) {
        calls.push_back(std::move(call));
        return {};
    }
};

class EditorWindowDesktop : public desktop_game::PlacementOverGame {
protected:
    std::shared_ptr<RecordedEditorDesk> desk = std::make_shared<RecordedEditorDesk>();
    std::vector<bool> demands;
    // The overlay controller's flags, which the draft holds.
    ControllerFlags overlay_flags;
    std::shared_ptr<OverlayEditorWindowController> controller;
    int service_reads = 0;

    void SetUp() override {
        PlacementOverGame::SetUp();
        if (HasFatalFailure()) return;
        controller = OverlayEditorWindowController::create(
            {.host = host, .services = [this] { ++service_reads; return services; }, .desk = desk,
             .live_demand = [this](bool raised) { demands.push_back(raised); },
             .hold_overlays = [this](bool held) { overlay_flags.editor_paused.exchange(held); }});
    }

    // One watcher tick and the main thread's runs it posted.
    void tick() {
        controller->watch_once();
        desk->run_posted();
    }
    std::string begin() {
        const readout::SceneSettings doc = **scenes->scene_document_snapshot();
        const readout::Scene& scene = *std::ranges::find(doc.scenes, SimulatorKind::iracing, &readout::Scene::sim);
        const auto begun = run(BeginOperation{{scene.id, doc.revision}, EditorPresentation{EditorTheme::Retro, EditorLanguage::Es}});
        EXPECT_TRUE(begun) << overlay_edit_refusal_code(begun.error());
        return begun ? begun->draft->edit_id : std::string();
    }
};

TEST_F(EditorWindowDesktop, TheWindowFollowsTheDraftOverTheGameAndGoesWithIt) {
    auto game = start_game(desktop, kGame, {"--geometry", "900x500+30+40"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));

    // Nothing to show without a placement, and nothing read to find that out.
    tick();
    EXPECT_TRUE(desk->calls.empty());
    EXPECT_EQ(service_reads, 0);

    const std::string edit_id = begin();
    ASSERT_FALSE(edit_id.empty());
    tick();
    // Built, but nothing is shown before the page has loaded.
    ASSERT_EQ(desk->calls, std::vector<std::string>{"build"});
    EXPECT_EQ(host->editor_window.load(), DesktopWindowId{0x5eed});
    EXPECT_EQ(demands, std::vector<bool>{true});
    EXPECT_TRUE(overlay_flags.editor_paused.load());
    desk->page_load(true);
    desk->run_posted();
    // Exactly over the game's client area, wherever the window manager put it.
    const auto client = windows->client_area(game.window);
    ASSERT_TRUE(client);
    EXPECT_EQ(desk->placed, client->rect);
    EXPECT_EQ(desk->placed.width, 900u);
    ASSERT_EQ(desk->scripts.size(), 1u);
    const std::string& script = desk->scripts.front();
    EXPECT_TRUE(script.starts_with(
        R"(globalThis.__divuvedOverlayEditorPresentation={"theme":"retro","language":"es"};globalThis.__divuvedOverlayEditState=JSON.parse("{\"schemaVersion\":1,\"state\":\"editing\")"))
        << script;
    EXPECT_TRUE(script.ends_with(
        "globalThis.dispatchEvent(new CustomEvent('divuved-overlay-editor-state',{detail:globalThis.__"
        "divuvedOverlayEditState}));"));
    EXPECT_NE(script.find(edit_id), std::string::npos);
    EXPECT_TRUE(desk->shown);
    EXPECT_EQ(desk->count("focus"), 1u);

    // Later ticks feed the same window; the focus is given once per window.
    tick();
    tick();
    EXPECT_EQ(desk->count("build"), 1u);
    EXPECT_EQ(desk->count("focus"), 1u);
    EXPECT_EQ(desk->scripts.size(), 3u);

    // The driver closes the window: the placement ends, and the next read says why.
    controller->window_close_requested();
    EXPECT_FALSE(desk->shown);
    EXPECT_EQ(host->editor_window.load(), 0u);
    const auto closed = read_overlay_edit_state(*host, services.placement());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, OverlayEditRefusal::WindowClosed);
    tick();
    EXPECT_EQ(demands, (std::vector<bool>{true, false}));
    EXPECT_FALSE(overlay_flags.editor_paused.load());

    // A new placement gets a new window, focused again; committing closes it at the next tick.
    const std::string second = begin();
    ASSERT_FALSE(second.empty());
    tick();
    desk->page_load(true);
    desk->run_posted();
    EXPECT_EQ(desk->count("build"), 2u);
    EXPECT_EQ(desk->count("focus"), 2u);
    ASSERT_TRUE(run(CommitOperation{{second, 1}}));
    tick();
    EXPECT_EQ(desk->calls.back(), "close");
    EXPECT_FALSE(desk->shown);
}

TEST_F(EditorWindowDesktop, AWatcherThatStopsLetsTheNextServiceRunEndThePlacement) {
    auto game = start_game(desktop, kGame, {"--geometry", "640x480+0+0"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));
    ASSERT_FALSE(begin().empty());
    tick();
    desk->page_load(true);
    desk->run_posted();
    ASSERT_TRUE(desk->shown);

    // The watcher makes a request and then falls silent past the request's life.
    controller->watch_once();
    std::this_thread::sleep_for(kEditorRequestLife + std::chrono::milliseconds(50));
    desk->run_posted();
    EXPECT_EQ(desk->calls.back(), "close");
    const auto state = read_overlay_edit_state(*host, services.placement());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->reason, OverlayEditRefusal::ContextLost);
}

TEST(EditorStateScript, AStateOverTheLimitIsNeverSent) {
    OverlayEditState state{.phase = OverlayEditPhase::Editing};
    state.draft = OverlayEditorEdit{.edit_id = std::string(kEditorStateLimit, 'e'), .deadline = {}, .target = {}};
    EXPECT_FALSE(editor_state_script({}, state));
    state.draft->edit_id = "e";
    const auto script = editor_state_script({}, state);
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->starts_with(R"(globalThis.__divuvedOverlayEditorPresentation={"theme":"workshop","language":"en"};)"));
}

}  // namespace
}  // namespace zv::overlays
