/*
 * Covers the life of a placement around its draft: the state the front end reads, the ways a draft
 * ends, and who may act on it. The fixture puts a draft straight into the host's slot instead of
 * going through a begin, so each test starts from known ids, generation and deadline. Building a
 * state is also what ends a draft that no longer holds, and the reason then travels in that state.
 * Since no window is ever in front here, a read with nothing else to report answers
 * ViewportUnavailable.
 */
#include "overlays/editor/edit_session.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "readout/scene/scene_actions.hpp"
#include "support/temp_dir.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

// Returns equal values on every call. The draft is opened over one copy and states are built
// against another, so they match unless a test changes a field.
OverlayEditContext game_context() {
    return OverlayEditContext{.monitor_id = "DP-1", .scale_factor = 1.25, .x = 10, .y = 20, .width = 1280,
                              .height = 720, .generation = 3, .context_revision = 8,
                              .sim = SimulatorKind::iracing, .source_key = "k", .window = 42, .stamp = 5,
                              .window_mode = SimWindowMode::BorderlessAssumed};
}

// A scene store in a folder of its own, a host over a fake clock and a live
// source reading a session, with no desktop: the simulator window is never
// in front here.
struct SessionFixture {
    // The store and the host are built from the folder and the clock, so those come first.
    test::TempDir dir;
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<readout::SceneRepository> scenes = readout::SceneRepository::load(dir.path(), [] { return true; }, clock);
    OverlayEditorHost host{*clock};
    SimWindowObserver observer{nullptr};
    std::atomic<std::uint64_t> overlay_state{1};
    // Has to stay below the store, the observer and the counter, which its initializer uses.
    PlacementServices services{[] {
                                   PlacementFrame f;
                                   f.state = live::LiveStateKind::active;
                                   f.telemetry = live::FreshnessLease{.state = live::LeaseState::tracked};
                                   f.session_key = live::SessionKey{1, 0};
                                   return std::optional(f);
                               },
                               *scenes, observer, overlay_state};

    readout::SceneSettings document() const { return **scenes->scene_document_snapshot(); }

    // A placement of generation 1 with a draft of the first scene.
    void open_draft() {
        const readout::SceneSettings doc = document();
        const readout::Scene& scene = doc.scenes.front();
        // The two numbers are equal while a placement is open. Ending it by the program moves
        // generation on, and a window has to name the placement's number to end it.
        host.generation = 1;
        host.active_generation = 1;
        {
            // The id of the placement and the slot have separate locks. The inner block lets the
            // first go before the slot is locked, so the two are never held together here.
            const std::scoped_lock lock(host.edit_id_lock);
            // The same id as in the draft below; a discard is accepted only with this one.
            host.placement_edit_id = "edit-1";
        }
        auto slot = host.lock_slot();
        // The widgets equal the base widgets and the history is empty, so the draft starts clean
        // with nothing to undo. Both base revisions are the store's current ones, so it does not
        // count as changed by another writer.
        slot->edit = OverlayEditorEdit{
            .edit_id = "edit-1",
            .deadline = monotonic_instant(clock->monotonic_now() + std::chrono::seconds(600)),
            .target = {},
            .context = game_context(),
            .scene_id = scene.id,
            .viewport = {},
            .widgets = scene.widgets,
            .base_widgets = scene.widgets,
            .history = {},
            .base_scene_revision = scene.revision,
            .base_settings_revision = doc.revision,
            .text = scene.text,
        };
        slot->draft_revision = 1;
    }

    // Holds the slot for the length of the call and passes it on to be changed: a draft that no
    // longer holds is gone from the slot afterwards.
    OverlayEditState build(const std::expected<OverlayEditContext, Refusal>& context) {
        auto slot = host.lock_slot();
        return build_overlay_edit_state(*slot, document(), context, monotonic_instant(clock->monotonic_now()));
    }

    // The lock lasts only for this expression, so the answer can be out of date as soon as another
    // thread runs.
    bool has_draft() { return host.lock_slot()->edit.has_value(); }

    // A refusal is recorded as a test failure and an empty state is returned, so the test goes on.
    // ASSERT_TRUE would not compile here, as it can only be used in a function returning void.
    OverlayEditState read() {
        auto state = read_overlay_edit_state(host, services);
        EXPECT_TRUE(state) << (state ? "" : overlay_edit_refusal_code(state.error()));
        return state.value_or(OverlayEditState{});
    }
};

TEST(OverlayEditSession, TheStateJsonCarriesTheContextDigestAndTheDraft) {
    SessionFixture f;
    f.open_draft();
    OverlayEditState state = f.build(game_context());
    ASSERT_EQ(state.phase, OverlayEditPhase::Editing);
    const auto json = core::parse_strict(overlay_edit_state_json(state));
    ASSERT_TRUE(json);
    std::vector<std::string> keys;
    // Keys are collected in the order the JSON gives them, so the comparison fixes their order as
    // well as their names.
    for (const auto& [key, _] : json->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "state", "reason", "context", "draft"}));
    EXPECT_EQ((*json)["state"], "editing");
    EXPECT_TRUE((*json)["reason"].is_null());
    // The front end is given the digest of the monitor's name, not the name itself.
    EXPECT_EQ((*json)["context"]["monitorId"], core::sha256_hex("DP-1"));
    EXPECT_EQ((*json)["context"]["scaleFactor"], 1.25);
    EXPECT_EQ((*json)["context"]["width"], 1280);
    EXPECT_EQ((*json)["draft"]["editId"], "edit-1");
    EXPECT_EQ((*json)["draft"]["draftRevision"], 1);
    EXPECT_EQ((*json)["draft"]["dirty"], false);
    EXPECT_EQ((*json)["draft"]["canUndo"], false);
    EXPECT_EQ((*json)["draft"]["widgets"].size(), f.document().scenes.front().widgets.size());

    // Until now both flags were false. One widget moved by 0.01 away from its base and one
    // snapshot in the history turn them both to true.
    state.draft->widgets.front().rect.x += 0.01;
    state.draft->history.push_back(state.draft->base_widgets);
    const auto changed = core::parse_strict(overlay_edit_state_json(state));
    EXPECT_EQ((*changed)["draft"]["dirty"], true);
    EXPECT_EQ((*changed)["draft"]["canUndo"], true);

    // The slot still has its draft, but with a refused context neither the context nor the draft
    // is shown.
    const auto refused = core::parse_strict(overlay_edit_state_json(f.build(std::unexpected(Refusal::SourceStale))));
    EXPECT_EQ((*refused)["state"], "unavailable");
    EXPECT_EQ((*refused)["reason"], "sourceStale");
    EXPECT_TRUE((*refused)["context"].is_null());
    EXPECT_TRUE((*refused)["draft"].is_null());
}

TEST(OverlayEditSession, ADraftEndsWhenItExpiresLosesItsContextOrItsSceneChanges) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below capture nothing and get the fixture and
        // the current context as arguments.
        void (*change)(SessionFixture&, OverlayEditContext&);
        OverlayEditPhase phase;
        std::optional<Refusal> reason;
    };
    // The draft lasts 600 seconds: at 599 it still holds, at 600 it is over. One pixel of movement
    // loses the context, while a new context revision alone does not.
    const Case cases[] = {
        {"unchanged", [](SessionFixture&, OverlayEditContext&) {}, OverlayEditPhase::Editing, std::nullopt},
        {"one second before expiry",
         [](SessionFixture& f, OverlayEditContext&) { f.clock->advance(std::chrono::seconds(599)); },
         OverlayEditPhase::Editing, std::nullopt},
        {"expired", [](SessionFixture& f, OverlayEditContext&) { f.clock->advance(std::chrono::seconds(600)); },
         OverlayEditPhase::Unavailable, Refusal::Deadline},
        {"window moved by a pixel", [](SessionFixture&, OverlayEditContext& c) { c.x += 1; },
         OverlayEditPhase::Unavailable, Refusal::ContextLost},
        {"context revision moved", [](SessionFixture&, OverlayEditContext& c) { c.context_revision += 1; },
         OverlayEditPhase::Editing, std::nullopt},
        {"document written by another writer",
         [](SessionFixture& f, OverlayEditContext&) {
             // The revision must be the current one for the store to take the write. It then
             // differs from the draft's base revision, although the scene itself was not edited.
             const readout::SceneSettings doc = f.document();
             const readout::SceneAction off = readout::scene_action::SetEnabled{!doc.enabled};
             ASSERT_TRUE(f.scenes->commit_scene_actions(doc.revision, std::span(&off, 1)));
         },
         OverlayEditPhase::Unavailable, Refusal::SceneChanged},
    };
    for (const Case& c : cases) {
        // A fixture for each case, because a case may move the clock, write to the store or end
        // the draft.
        SessionFixture f;
        f.open_draft();
        OverlayEditContext now = game_context();
        c.change(f, now);
        const OverlayEditState state = f.build(now);
        EXPECT_EQ(state.phase, c.phase) << c.what;
        EXPECT_EQ(state.reason, c.reason) << c.what;
        // The state and the slot have to agree: a draft reported as ended is really dropped.
        EXPECT_EQ(f.has_draft(), c.phase == OverlayEditPhase::Editing) << c.what;
        // The context is still reported when the draft is lost, as the simulator's window itself
        // was found.
        EXPECT_TRUE(state.context) << c.what;
    }
}

TEST(OverlayEditSession, AnEndByTheProgramIsReportedByOneReadOnly) {
    SessionFixture f;
    f.open_draft();
    // Drops the draft, moves the generation from 1 to 2 and keeps the reason for the next read.
    end_placement_by_divuved(f.host, Refusal::OverlaysHidden);
    EXPECT_FALSE(f.has_draft());
    EXPECT_EQ(f.host.generation, 2u);
    OverlayEditState state = f.read();
    EXPECT_EQ(state.phase, OverlayEditPhase::Unavailable);
    // This read uses the reason up, so the one after it no longer sees it.
    EXPECT_EQ(state.reason, Refusal::OverlaysHidden);
    EXPECT_FALSE(state.context);
    // Then only what the placement context says: no window in front here.
    state = f.read();
    EXPECT_EQ(state.reason, Refusal::ViewportUnavailable);
}

TEST(OverlayEditSession, AnEndByAWindowOfAnOlderPlacementChangesNothing) {
    SessionFixture f;
    f.open_draft();
    // The open placement is generation 1, so a window of generation 0 is a late one and must not
    // close its successor.
    end_placement_by_window(f.host, 0, Refusal::WindowClosed);
    EXPECT_TRUE(f.has_draft());
    EXPECT_EQ(f.host.generation, 1u);
    // The same call with the matching generation ends the draft, and the reason reaches the next
    // read.
    end_placement_by_window(f.host, 1, Refusal::WindowClosed);
    EXPECT_FALSE(f.has_draft());
    EXPECT_EQ(f.read().reason, Refusal::WindowClosed);
}

TEST(OverlayEditSession, DiscardNeedsTheEditIdAndRecordsNoReason) {
    SessionFixture f;
    f.open_draft();
    // The draft is open but has another id, so a late discard cannot throw away a newer edit.
    const auto wrong = discard_current_placement(f.host, "edit-2", f.services);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Refusal::Conflict);
    EXPECT_TRUE(f.has_draft());

    const auto discarded = discard_current_placement(f.host, "edit-1", f.services);
    ASSERT_TRUE(discarded);
    EXPECT_FALSE(f.has_draft());
    // This is only what the placement context says without a window in front, not a reason for the
    // discard.
    EXPECT_EQ(discarded->reason, Refusal::ViewportUnavailable);
    EXPECT_FALSE(f.host.last_end_reason);
    // The id ended with the placement, so repeating the discard is a Conflict.
    EXPECT_EQ(discard_current_placement(f.host, "edit-1", f.services).error(), Refusal::Conflict);
}

TEST(OverlayEditSession, CancellingStopsTheOperationInFlight) {
    SessionFixture f;
    // Nothing is in flight yet, so there is nothing to cancel.
    EXPECT_EQ(cancel_pending_operation(f.host, f.services).error(), Refusal::NotEditing);
    // The flag through which an operation learns that it was cancelled. The test keeps its own
    // share, so it can read the flag whatever the host does with its copy.
    auto token = std::make_shared<std::atomic<bool>>(false);
    f.host.operation = token;
    // Together with the token this is what a begin in progress looks like to a reader; no
    // operation really runs.
    f.host.waiting = true;
    // A begin waiting for the game.
    EXPECT_EQ(f.read().phase, OverlayEditPhase::WaitingForGame);
    const auto cancelled = cancel_pending_operation(f.host, f.services);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(token->load());
    EXPECT_EQ(cancelled->phase, OverlayEditPhase::Unavailable);
    EXPECT_EQ(cancelled->reason, Refusal::Cancelled);
}

TEST(OverlayEditSession, CallersAndBusyLocks) {
    SessionFixture f;
    EXPECT_EQ(check_edit_caller(f.host, "main"), std::nullopt);
    // The editor window may act only while there is a draft, the main window also without one.
    EXPECT_EQ(check_edit_caller(f.host, "divuved-overlay-editor"), Refusal::NotEditing);
    EXPECT_EQ(check_edit_caller(f.host, "settings"), Refusal::PermissionDenied);
    f.open_draft();
    EXPECT_EQ(check_edit_caller(f.host, "divuved-overlay-editor"), std::nullopt);
    {
        // The lock is held by this same thread, so a call that waited for it without limit would
        // hang the test. Both calls have to give up and answer Busy.
        auto held = f.host.lock_slot();
        EXPECT_EQ(check_edit_caller(f.host, "divuved-overlay-editor"), Refusal::Busy);
        EXPECT_EQ(read_overlay_edit_state(f.host, f.services).error(), Refusal::Busy);
    }
    {
        // The slot is free this time; the operation lock alone is enough to make a read answer
        // Busy.
        const std::scoped_lock held(f.host.operation_lock);
        EXPECT_EQ(read_overlay_edit_state(f.host, f.services).error(), Refusal::Busy);
    }
}

}  // namespace
}  // namespace zv::overlays
