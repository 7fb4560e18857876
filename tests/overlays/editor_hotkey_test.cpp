// The placement shortcut without a desktop: which press starts work, which
// scene a press picks or why it refuses, and how a refusal is kept for the
// main window: once, for 30 minutes, never when busy, and cleared by a begin.

#include "overlays/editor/editor_hotkey.hpp"

#include <gtest/gtest.h>

#include "overlays/editor/edit_operations.hpp"
#include "readout/frame/frame_result.hpp"
#include "readout/scene/scene_actions.hpp"
#include "support/temp_dir.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

struct ShortcutFixture {
    test::TempDir dir;
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<readout::SceneRepository> scenes = readout::SceneRepository::load(dir.path(), [] { return true; }, clock);
    std::shared_ptr<OverlayEditorHost> host = std::make_shared<OverlayEditorHost>(*clock);
    std::optional<PlacementFrame> frame;
    std::atomic<int> threads{0};
    std::shared_ptr<PlacementShortcut> shortcut = std::make_shared<PlacementShortcut>(PlacementShortcutParts{
        .host = host,
        .services =
            [this] {
                return EditOperationServices{[this] { return frame; }, scenes, std::make_shared<SimWindowObserver>(nullptr),
                                             std::make_shared<std::atomic<std::uint64_t>>(1)};
            },
        .main_window_exists = [] { return true; },
        .tray_language = [] { return std::optional<std::string>("en"); },
        .executor = core::async::Runtime::shared().executor(),
        .blocking = core::async::Runtime::shared().blocking_executor(),
        .start_thread =
            [this](std::function<void()> body) -> std::expected<std::thread, std::string> {
                ++threads;
                return std::thread(std::move(body));
            },
    });

    void live(live::SessionKind kind, bool with_key = true) {
        PlacementFrame f;
        f.state = live::LiveStateKind::active;
        f.telemetry = live::FreshnessLease{.state = live::LeaseState::tracked};
        if (with_key) f.session_key = live::SessionKey{3, 0};
        f.session_kind = std::move(kind);
        frame = f;
    }
    void act(std::vector<readout::SceneAction> actions) {
        const auto revision = (*scenes->scene_document_snapshot())->revision;
        ASSERT_TRUE(scenes->commit_scene_actions(revision, actions));
    }
};

TEST(PlacementShortcut, AStartIsRefusedForEachMissingPieceInTurnAndTheRefusalIsKeptOnce) {
    ShortcutFixture f;
    const auto press = [&] {
        f.shortcut->run_press();
        return take_shortcut_refusal(*f.host);
    };
    const live::SessionKind race{live::SessionKindTag::race, {}};
    // No live frame, then overlays switched off although a scene would match.
    EXPECT_EQ(press(), Refusal::SourceInactive);
    f.live(race);
    EXPECT_EQ(press(), Refusal::SourceInactive);
    f.act({readout::scene_action::SetEnabled{true}});
    // Kinds of session that no scene kind stands for, and a session without a key.
    f.live(live::SessionKind{live::SessionKindTag::other, "Hot lap"});
    EXPECT_EQ(press(), Refusal::NoScene);
    f.live(live::SessionKind{live::SessionKindTag::unknown, {}});
    EXPECT_EQ(press(), Refusal::NoScene);
    f.live(race, false);
    EXPECT_EQ(press(), Refusal::NoScene);
    // A race with the race scene: the game's window is not in front here.
    f.live(race);
    EXPECT_EQ(press(), Refusal::ViewportUnavailable);
    EXPECT_EQ(take_shortcut_refusal(*f.host), std::nullopt) << "a refusal is answered once";
    // No scene of the simulator holds the kind any more.
    const readout::SceneSettings doc = **f.scenes->scene_document_snapshot();
    std::vector<readout::SceneAction> unassign;
    for (const readout::Scene& s : doc.scenes) {
        if (s.sim == SimulatorKind::iracing && !s.assigned_session_kinds.empty() &&
            s.assigned_session_kinds.front() == readout::SceneSessionKind::Race)
            unassign.push_back(readout::scene_action::Assign{s.id, readout::SceneSessionKind::Race, false});
    }
    ASSERT_FALSE(unassign.empty());
    f.act(unassign);
    EXPECT_EQ(press(), Refusal::NoScene);
}

TEST(PlacementShortcut, ARefusalIsKeptForHalfAnHourUnlessBusyAndABeginClearsIt) {
    ShortcutFixture f;
    report_shortcut_refusal(*f.host, Refusal::DisplayUnverified);
    f.clock->advance(kShortcutRefusalLife - std::chrono::seconds(1));
    EXPECT_EQ(take_shortcut_refusal(*f.host), Refusal::DisplayUnverified);
    report_shortcut_refusal(*f.host, Refusal::SourceStale);
    f.clock->advance(kShortcutRefusalLife);
    EXPECT_EQ(take_shortcut_refusal(*f.host), std::nullopt);
    // Busy is never kept, and leaves an earlier refusal as it was.
    report_shortcut_refusal(*f.host, Refusal::NoScene);
    report_shortcut_refusal(*f.host, Refusal::Busy);
    EXPECT_EQ(take_shortcut_refusal(*f.host), Refusal::NoScene);

    // A begin that makes a draft clears it.
    report_shortcut_refusal(*f.host, Refusal::ViewportUnavailable);
    const readout::SceneSettings doc = **f.scenes->scene_document_snapshot();
    const readout::Scene& scene = doc.scenes.front();
    const OverlayEditContext context{.monitor_id = "DP-1", .width = 800, .height = 600, .sim = scene.sim,
                                     .source_key = "k", .window = 9};
    auto slot = f.host->lock_slot();
    ASSERT_EQ(begin_edit(*f.host, *slot, context, doc, {scene.id, doc.revision}, std::nullopt), std::nullopt);
    EXPECT_EQ(take_shortcut_refusal(*f.host), std::nullopt);
}

TEST(PlacementShortcut, OnlyAPressOfTheShortcutStartsWorkAndAPressWhileBusyDoesNothing) {
    ShortcutFixture f;
    f.shortcut->on_shortcut("Ctrl+Shift+O", false);
    f.shortcut->on_shortcut("Ctrl+Alt+P", true);
    EXPECT_EQ(f.threads.load(), 0);
    // Its work ends by itself with the refusal of no live frame.
    const auto refused = [&] {
        for (int i = 0; i < 500; ++i) {
            if (auto r = take_shortcut_refusal(*f.host)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::optional<Refusal>{};
    };
    f.shortcut->on_shortcut("Ctrl+Shift+O", true);
    EXPECT_EQ(f.threads.load(), 1);
    EXPECT_EQ(refused(), Refusal::SourceInactive);
    // The next press starts again once the first has let go.
    for (int i = 0; i < 500 && f.threads.load() < 2; ++i) {
        f.shortcut->on_shortcut("ctrl+shift+o", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.threads.load(), 2);
    EXPECT_EQ(refused(), Refusal::SourceInactive);
}

TEST(PlacementShortcut, SessionKindsAndTheTrayLanguageChooseTheSceneKindAndTheEditorsLanguage) {
    using T = live::SessionKindTag;
    const std::vector<std::pair<T, std::optional<readout::SceneSessionKind>>> kinds{
        {T::practice, readout::SceneSessionKind::Practice}, {T::offline_testing, readout::SceneSessionKind::Practice},
        {T::warmup, readout::SceneSessionKind::Practice},   {T::qualifying, readout::SceneSessionKind::Qualify},
        {T::race, readout::SceneSessionKind::Race},         {T::other, std::nullopt},
        {T::unknown, std::nullopt}};
    for (const auto& [tag, scene] : kinds) EXPECT_EQ(readout::scene_session_kind(tag), scene);
    const std::vector<std::pair<std::optional<std::string>, EditorLanguage>> languages{
        {"es", EditorLanguage::Es},      {"es-MX", EditorLanguage::Es}, {"e", EditorLanguage::En},
        {"en", EditorLanguage::En},      {"fr", EditorLanguage::En},    {std::nullopt, EditorLanguage::En}};
    for (const auto& [tray, language] : languages) EXPECT_EQ(shortcut_editor_language(tray), language);
}

}  // namespace
}  // namespace zv::overlays
