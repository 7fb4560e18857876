/*
 * Takes an edit of a scene's widgets through begin, update, undo and commit by calling those
 * functions directly on one slot. A begin puts a draft of the store's first scene in the slot,
 * updates and undos change that draft and move its revision on, and a commit writes it to the
 * scene store and empties the slot. Requests carry the edit id and the draft revision the caller
 * last saw, so one made against an older draft is refused. The clock is a fake one moved by hand,
 * which makes the expiry exact to the second.
 */
#include "overlays/editor/edit_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/uuid.hpp"
#include "readout/scene/scene_actions.hpp"
#include "support/temp_dir.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

// Binary mode keeps line endings as they are, so two texts compare byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scene store of the built-in scenes and a host, with the simulator's
// window of the first scene's simulator at 1280 x 720.
struct OperationsFixture {
    // The order of the members matters: the store loads from the folder and takes the clock, and
    // the host takes the clock, so both have to exist first. Destruction runs backwards, so the
    // fixture lets go of the store before the folder.
    test::TempDir dir;
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<readout::SceneRepository> scenes = readout::SceneRepository::load(dir.path(), [] { return true; }, clock);
    OverlayEditorHost host{*clock};
    EditorEditSlot slot;
    OverlayEditContext context;

    // The context is filled in the body because its simulator comes from the loaded store. It has
    // to be the first scene's own simulator, as a begin over any other is refused with
    // ContextLost.
    OperationsFixture() {
        context = OverlayEditContext{.monitor_id = "DP-1", .scale_factor = 1.0, .x = 100, .y = 50, .width = 1280,
                                     .height = 720, .generation = 2, .context_revision = 1,
                                     .sim = document().scenes.front().sim, .source_key = "k", .window = 9,
                                     .stamp = 1, .window_mode = SimWindowMode::Windowed};
    }

    readout::SceneSettings document() const { return **scenes->scene_document_snapshot(); }
    const readout::Scene& first_scene() const { return scenes->scene_document_snapshot().value()->scenes.front(); }

    // The scene id and the revision come from the same copy of the document that is passed along,
    // so this begin is never refused for a stale revision.
    std::optional<Refusal> begin(std::optional<EditorPresentation> presentation = std::nullopt) {
        const readout::SceneSettings doc = document();
        return begin_edit(host, slot, context, doc, {doc.scenes.front().id, doc.revision}, presentation);
    }
    // Needs a draft in the slot; the optional is read without a check.
    std::string edit_id() const { return slot.edit->edit_id; }
    // Quotes the draft's current id and revision, so a move made here cannot be stale. Tests that
    // want a Conflict build the request by hand.
    std::optional<Refusal> move(readout::WidgetKind kind, readout::NormalizedRect rect) {
        return update_edit(slot, {edit_id(), slot.draft_revision, kind, rect});
    }
};

// Covers what a fresh draft holds, then a second begin before and after the first draft expires.
TEST(OverlayEditOperations, BeginMakesADraftOfTheSceneOverTheContext) {
    OperationsFixture f;
    ASSERT_EQ(f.begin(EditorPresentation{EditorTheme::Retro, EditorLanguage::Es}), std::nullopt);
    ASSERT_TRUE(f.slot.edit);
    const OverlayEditorEdit& d = *f.slot.edit;
    const auto id = core::parse_rfc4122_uuid(d.edit_id);
    ASSERT_TRUE(id);
    // An RFC 4122 id in text is 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(d.edit_id.size(), 36u);
    EXPECT_EQ(d.scene_id, f.first_scene().id);
    // The draft remembers the document revision it was made from; a commit compares against it to
    // notice another writer.
    EXPECT_EQ(d.base_settings_revision, f.document().revision);
    EXPECT_EQ(d.viewport.monitor_id, "DP-1");
    EXPECT_EQ(d.viewport.x, 100);
    EXPECT_EQ(d.viewport.width, 1280u);
    EXPECT_EQ(f.slot.draft_revision, 1u);
    // Exact equality works because the fake clock stands still between the begin and this line.
    EXPECT_EQ(d.deadline, monotonic_instant(f.clock->monotonic_now() + std::chrono::seconds(600)));
    EXPECT_EQ(f.host.presentation.theme, EditorTheme::Retro);
    EXPECT_EQ(f.host.presentation.language, EditorLanguage::Es);
    // A draft that still holds blocks a second begin.
    EXPECT_EQ(f.begin(), Refusal::Busy);
    // One that expired is dropped by it, and the presentation falls back.
    f.clock->advance(std::chrono::seconds(600));
    // The clock now stands exactly on the deadline, 600 seconds after the begin, and that already
    // counts as expired.
    EXPECT_EQ(f.begin(), std::nullopt);
    EXPECT_EQ(f.host.presentation.theme, EditorTheme::Workshop);
    EXPECT_EQ(f.host.presentation.language, EditorLanguage::En);
}

// Each request differs from a valid one in a single thing: the document revision, the scene id,
// then the simulator.
TEST(OverlayEditOperations, BeginRefusals) {
    OperationsFixture f;
    const readout::SceneSettings doc = f.document();
    EXPECT_EQ(begin_edit(f.host, f.slot, f.context, doc, {doc.scenes.front().id, doc.revision + 1}, std::nullopt),
              Refusal::Conflict);
    EXPECT_EQ(begin_edit(f.host, f.slot, f.context, doc, {"no-such-scene", doc.revision}, std::nullopt),
              Refusal::InvalidRequest);
    OverlayEditContext other = f.context;
    // Picks whichever of the two simulators the first scene does not have, so the test does not
    // depend on the built-in scenes' order.
    other.sim = other.sim == SimulatorKind::iracing ? SimulatorKind::lmu : SimulatorKind::iracing;
    EXPECT_EQ(begin_edit(f.host, f.slot, other, doc, {doc.scenes.front().id, doc.revision}, std::nullopt),
              Refusal::ContextLost);
    // A refused begin leaves no half-made draft behind.
    EXPECT_FALSE(f.slot.edit);
}

TEST(OverlayEditOperations, UpdatesAreCheckedOnTheSimulatorWindow) {
    OperationsFixture f;
    ASSERT_EQ(f.begin(), std::nullopt);
    struct Case {
        readout::WidgetKind kind;
        readout::NormalizedRect rect;
        std::optional<Refusal> answer;
    };
    // On the 1280 x 720 window a Fuel widget may be 80 x 32 pixels, but 79 wide or 31 high is too
    // small; Pedals pass at 79 x 2, so the minimum depends on the kind. In the fifth row x plus
    // width comes to 1.0000000000000002, and a rounding error of that size past the edge is
    // accepted. A negative x or a zero width is not.
    const Case cases[] = {
        {readout::WidgetKind::Fuel, {0.1, 0.1, 80.0 / 1280, 32.0 / 720}, std::nullopt},
        {readout::WidgetKind::Fuel, {0.1, 0.1, 79.0 / 1280, 0.1}, Refusal::InvalidGeometry},
        {readout::WidgetKind::Fuel, {0.1, 0.1, 0.1, 31.0 / 720}, Refusal::InvalidGeometry},
        {readout::WidgetKind::Pedals, {0.1, 0.1, 79.0 / 1280, 2.0 / 720}, std::nullopt},
        {readout::WidgetKind::Fuel, {0.5, 0.5, 0.5000000000000002, 0.5}, std::nullopt},
        {readout::WidgetKind::Fuel, {-0.01, 0.5, 0.2, 0.2}, Refusal::InvalidGeometry},
        {readout::WidgetKind::Fuel, {0.1, 0.5, 0, 0.2}, Refusal::InvalidGeometry},
    };
    // All cases run on one draft. An accepted move raises the draft revision, which is why move
    // reads it afresh for every request.
    for (const Case& c : cases)
        EXPECT_EQ(f.move(c.kind, c.rect), c.answer) << c.rect.x << " " << c.rect.width << " " << c.rect.height;

    const std::uint64_t revision = f.slot.draft_revision;
    const std::size_t history = f.slot.edit->history.size();
    // The rectangle is read back from the draft, so it matches what is stored to the last bit.
    const readout::NormalizedRect same = std::ranges::find(f.slot.edit->widgets, readout::WidgetKind::Fuel, &readout::Widget::kind)->rect;
    EXPECT_EQ(f.move(readout::WidgetKind::Fuel, same), std::nullopt);
    EXPECT_EQ(f.slot.draft_revision, revision) << "the same rectangle changes nothing";
    // No snapshot is added either, so an undo never has a step that changes nothing.
    EXPECT_EQ(f.slot.edit->history.size(), history);

    const auto stale = update_edit(f.slot, {f.edit_id(), revision - 1, readout::WidgetKind::Fuel, {0.2, 0.2, 0.2, 0.2}});
    EXPECT_EQ(stale, Refusal::Conflict);
    // The revision is right here and only the edit id is wrong; that is a Conflict as well.
    EXPECT_EQ(update_edit(f.slot, {"another", revision, readout::WidgetKind::Fuel, {0.2, 0.2, 0.2, 0.2}}), Refusal::Conflict);
    EXPECT_EQ(f.slot.draft_revision, revision);
    // At the highest revision a change could not be counted any more, so it is refused although
    // its rectangle is valid.
    f.slot.draft_revision = kMaxDraftRevision;
    EXPECT_EQ(f.move(readout::WidgetKind::Fuel, {0.3, 0.3, 0.2, 0.2}), Refusal::InvalidRequest);
    f.slot.edit.reset();
    // With no draft the answer is NotEditing, whatever id and revision the request carries.
    EXPECT_EQ(update_edit(f.slot, {"x", 1, readout::WidgetKind::Fuel, {0.2, 0.2, 0.2, 0.2}}), Refusal::NotEditing);
}

TEST(OverlayEditOperations, UndoKeepsTheLast32Snapshots) {
    OperationsFixture f;
    ASSERT_EQ(f.begin(), std::nullopt);
    std::vector<std::vector<readout::Widget>> seen;
    for (int i = 1; i <= 33; ++i) {
        // Taken before the move, so seen[0] is the untouched scene and seen[32] the draft after 32
        // moves.
        seen.push_back(f.slot.edit->widgets);
        // Every step has a different x, from 0.01 to 0.33, because a move to the same rectangle
        // would leave no snapshot.
        ASSERT_EQ(f.move(readout::WidgetKind::Fuel, {0.01 * i, 0.1, 0.2, 0.2}), std::nullopt);
    }
    // The draft starts at revision 1 and 33 moves are added.
    EXPECT_EQ(f.slot.draft_revision, 34u);
    for (int i = 0; i < 32; ++i) {
        const std::uint64_t before = f.slot.draft_revision;
        ASSERT_EQ(undo_edit(f.slot, {f.edit_id(), before}), std::nullopt);
        EXPECT_EQ(f.slot.draft_revision, before + 1);
        // The first undo gives seen[32] and the last, with i at 31, gives seen[1]. The
        // thirty-third snapshot pushed out seen[0], so the way back ends after the first move and
        // not at the original scene.
        EXPECT_TRUE(std::ranges::equal(f.slot.edit->widgets, seen[32 - i], readout::widgets_equal)) << i;
    }
    const std::uint64_t before = f.slot.draft_revision;
    // An undo with an empty history is accepted, not refused, and leaves the revision alone.
    ASSERT_EQ(undo_edit(f.slot, {f.edit_id(), before}), std::nullopt);
    EXPECT_EQ(f.slot.draft_revision, before) << "nothing left to undo";
}

TEST(OverlayEditOperations, CommitWritesOneRevisionWithTheDraftsPlacements) {
    OperationsFixture f;
    ASSERT_EQ(f.begin(), std::nullopt);
    // On this window the widget is 160 x 45 pixels, above Fuel's minimum. The fractions are exact
    // in binary, so they lose nothing on the way.
    ASSERT_EQ(f.move(readout::WidgetKind::Fuel, {0.25, 0.5, 0.125, 0.0625}), std::nullopt);
    const readout::SceneSettings before = f.document();
    const std::vector<readout::Widget> widgets = f.slot.edit->widgets;
    int fenced = 0;
    // The fence always answers true here and counts its calls, so the test can tell how often the
    // commit asked.
    EXPECT_EQ(commit_edit(f.slot, {f.edit_id(), f.slot.draft_revision}, f.context, *f.scenes,
                          [&] { return ++fenced > 0; }),
              std::nullopt);
    EXPECT_EQ(fenced, 2) << "before the read and before the file is replaced";
    EXPECT_FALSE(f.slot.edit);

    const readout::SceneSettings after = f.document();
    EXPECT_EQ(after.revision, before.revision + 1);
    const readout::Scene& scene = after.scenes.front();
    // The scene has a revision of its own, which goes up by one together with the document's.
    EXPECT_EQ(scene.revision, before.scenes.front().revision + 1);
    // The widgets were copied before the commit because a successful commit empties the slot.
    EXPECT_TRUE(std::ranges::equal(scene.widgets, widgets, readout::widgets_equal));
    ASSERT_TRUE(scene.viewport);
    EXPECT_EQ(scene.viewport->monitor_id, "DP-1");
    EXPECT_EQ(scene.viewport->height, 720u);
    // The file holds exactly the document the store now serves.
    EXPECT_EQ(file_text(f.dir.path() / "overlay-scenes.json"), readout::serialize_scene_document(after));
}

TEST(OverlayEditOperations, CommitRefusalsLeaveTheStoreAsItWas) {
    struct Case {
        const char* what;
        bool fence_at_read;
        bool fence_at_replace;
        bool other_writer;
        bool moved_window;
        Refusal answer;
    };
    // Each row makes one thing go wrong. In the first the fence would pass on a later call, which
    // shows that its first answer is enough to refuse.
    const Case cases[] = {
        {"fence fails first", false, true, false, false, Refusal::ContextLost},
        {"fence fails at the replace", true, false, false, false, Refusal::ContextLost},
        {"another writer", true, true, true, false, Refusal::Conflict},
        {"window moved", true, true, false, true, Refusal::ContextLost},
    };
    for (const Case& c : cases) {
        OperationsFixture f;
        ASSERT_EQ(f.begin(), std::nullopt);
        ASSERT_EQ(f.move(readout::WidgetKind::Fuel, {0.25, 0.5, 0.125, 0.0625}), std::nullopt);
        if (c.other_writer) {
            // Switching the enabled flag does not touch the scene being edited, yet it moves the
            // document revision on, and that is enough for a Conflict.
            const readout::SceneAction off = readout::scene_action::SetEnabled{!f.document().enabled};
            ASSERT_TRUE(f.scenes->commit_scene_actions(f.document().revision, std::span(&off, 1)));
        }
        // Read after the other writer has finished, so a difference later on could only come from
        // the refused commit.
        const std::string stored = file_text(f.dir.path() / "overlay-scenes.json");
        OverlayEditContext now = f.context;
        // A shift of one pixel since the begin is already another context.
        if (c.moved_window) now.x += 1;
        int calls = 0;
        // The first call stands for the check before the read, the next for the one before the
        // file is replaced.
        const auto fence = [&] { return ++calls == 1 ? c.fence_at_read : c.fence_at_replace; };
        EXPECT_EQ(commit_edit(f.slot, {f.edit_id(), f.slot.draft_revision}, now, *f.scenes, fence), c.answer)
            << c.what;
        EXPECT_EQ(file_text(f.dir.path() / "overlay-scenes.json"), stored) << c.what;
        EXPECT_TRUE(f.slot.edit) << c.what << ": the draft stays";
    }
}

}  // namespace
}  // namespace zv::overlays
