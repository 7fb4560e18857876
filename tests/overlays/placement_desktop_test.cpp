// Placement over the stand-in game on a desktop of the test's own: the
// context is the game's window in front, a draft survives its own editor
// window coming to the front but not a third window, a placement begun,
// moved, undone and committed through the operation runner writes the
// placements into the scene store, and a begin is answered as begun while
// the watcher it wakes looks at the draft.

#include "overlays/editor/edit_runner.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

#include "desktop_game.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;
using Answer = std::expected<OverlayEditState, Refusal>;
using desktop_game::start_game;

using desktop_game::kGame;

class PlacementDesktop : public desktop_game::PlacementOverGame {
protected:
    readout::SceneSettings document() const { return **scenes->scene_document_snapshot(); }
    const readout::Scene& iracing_scene(const readout::SceneSettings& doc) const {
        return *std::ranges::find(doc.scenes, SimulatorKind::iracing, &readout::Scene::sim);
    }
};

TEST_F(PlacementDesktop, TheContextIsTheGamesWindowAndADraftKeepsIt) {
    auto game = start_game(desktop, kGame, {"--geometry", "800x600+40+30"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));
    const PlacementServices placement = services.placement();
    const auto context = take_placement_context(*host, placement);
    ASSERT_TRUE(context) << overlay_edit_refusal_code(context.error());
    EXPECT_EQ(context->window, game.window);
    EXPECT_EQ(context->width, 800u);
    EXPECT_EQ(context->height, 600u);
    EXPECT_EQ(context->sim, SimulatorKind::iracing);
    EXPECT_EQ(context->source_key,
              placement_source_key(1, live::SessionKey{7, 1}, live::SessionKind{live::SessionKindTag::race, {}}));
    EXPECT_EQ(read_overlay_edit_state(*host, placement)->phase, OverlayEditPhase::Available);

    // Begin over it: editing, with the draft bound to the game's window.
    const readout::SceneSettings doc = document();
    Answer begun = run(BeginOperation{{iracing_scene(doc).id, doc.revision}, std::nullopt});
    ASSERT_TRUE(begun) << overlay_edit_refusal_code(begun.error());
    EXPECT_EQ(begun->phase, OverlayEditPhase::Editing);

    // Another program in front: the draft loses its window.
    test::TempDir other_dir;
    const auto other = other_dir.path() / "text_editor";
    std::filesystem::copy_file(kGame, other);
    auto editor = start_game(desktop, other.string(), {"--geometry", "300x200+200+200"});
    ASSERT_NE(editor.window, 0u);
    // The placement's own editor window may come to the front.
    host->editor_window = editor.window;
    ASSERT_TRUE(activate(editor.window));
    EXPECT_EQ(read_overlay_edit_state(*host, placement)->phase, OverlayEditPhase::Editing);
    host->editor_window = 0;
    const auto lost = read_overlay_edit_state(*host, placement);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->reason, Refusal::ViewportUnavailable);
    EXPECT_FALSE(lost->draft);
}

TEST_F(PlacementDesktop, BeginMoveUndoAndCommitWriteThePlacements) {
    auto game = start_game(desktop, kGame, {"--geometry", "1000x600+0+0"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));
    const readout::SceneSettings before = document();
    const readout::Scene& scene = iracing_scene(before);

    Answer state = run(BeginOperation{{scene.id, before.revision}, std::nullopt});
    ASSERT_TRUE(state) << overlay_edit_refusal_code(state.error());
    const std::string edit_id = state->draft->edit_id;
    EXPECT_EQ(state->draft_revision, 1u);
    // A second begin while the draft is open.
    EXPECT_EQ(run(BeginOperation{{scene.id, before.revision}, std::nullopt}).error(), Refusal::Busy);

    state = run(UpdateRequest{edit_id, 1, readout::WidgetKind::Fuel, {0.5, 0.25, 0.25, 0.125}}, "divuved-overlay-editor");
    ASSERT_TRUE(state) << overlay_edit_refusal_code(state.error());
    state = run(UpdateRequest{edit_id, 2, readout::WidgetKind::Radio, {0.0, 0.0, 0.5, 0.5}});
    ASSERT_TRUE(state) << overlay_edit_refusal_code(state.error());
    state = run(UndoOperation{{edit_id, 3}});
    ASSERT_TRUE(state) << overlay_edit_refusal_code(state.error());
    EXPECT_EQ(state->draft_revision, 4u);
    const std::vector<readout::Widget> placed = state->draft->widgets;

    state = run(CommitOperation{{edit_id, 4}});
    ASSERT_TRUE(state) << overlay_edit_refusal_code(state.error());
    EXPECT_FALSE(state->draft);
    const readout::SceneSettings after = document();
    EXPECT_EQ(after.revision, before.revision + 1);
    const readout::Scene& written = iracing_scene(after);
    EXPECT_TRUE(std::ranges::equal(written.widgets, placed, readout::widgets_equal));
    const auto fuel = std::ranges::find(written.widgets, readout::WidgetKind::Fuel, &readout::Widget::kind);
    EXPECT_EQ(fuel->rect.x, 0.5);
    EXPECT_EQ(fuel->rect.height, 0.125);
    const auto radio = std::ranges::find(written.widgets, readout::WidgetKind::Radio, &readout::Widget::kind);
    const auto radio_before = std::ranges::find(scene.widgets, readout::WidgetKind::Radio, &readout::Widget::kind);
    EXPECT_EQ(radio->rect.width, radio_before->rect.width) << "the undone move is not written";
    ASSERT_TRUE(written.viewport);
    EXPECT_EQ(written.viewport->width, 1000u);
}

// The editor window's watcher sleeps until a begin succeeds and then takes
// the draft at once: a begin that has made its placement says so however
// soon the watcher looks, and the placement it made is the one saved.
TEST_F(PlacementDesktop, ABegunPlacementIsAnsweredAsBegunWhileTheWatcherItWokeHoldsTheDraft) {
    auto game = start_game(desktop, kGame, {"--geometry", "800x600+0+0"});
    ASSERT_NE(game.window, 0u);
    ASSERT_TRUE(activate(game.window));
    std::promise<void> held;
    std::promise<void> release;
    std::thread watcher;
    host->set_placement_listener([&] {
        watcher = std::thread([&, done = release.get_future()] {
            const auto slot = host->lock_slot();
            held.set_value();
            done.wait();
        });
        held.get_future().wait();
    });
    const readout::SceneSettings before = document();
    const Answer begun = run(BeginOperation{{iracing_scene(before).id, before.revision}, std::nullopt});
    release.set_value();
    watcher.join();
    host->set_placement_listener({});
    ASSERT_TRUE(begun) << overlay_edit_refusal_code(begun.error());
    EXPECT_EQ(begun->phase, OverlayEditPhase::Editing);
    ASSERT_TRUE(begun->draft);

    const Answer saved = run(CommitOperation{{begun->draft->edit_id, begun->draft_revision}});
    ASSERT_TRUE(saved) << overlay_edit_refusal_code(saved.error());
    EXPECT_EQ(document().revision, before.revision + 1);
}

}  // namespace
}  // namespace zv::overlays
