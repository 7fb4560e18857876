/*
 * Tests the two questions asked of an overlay draft: whether it is still current, which depends on
 * the host's generations and clock, and whether it also equals the edit open in the host's slot.
 * The second answer needs the first to hold and the slot's lock to be free at that moment. Each
 * test starts from a fixture where both answers are yes, then changes the clock, the generations,
 * the draft or the slot. The last ones hold the slot, pass it between threads or fail while
 * holding it.
 */
#include "overlays/editor/editor_draft.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace zv::overlays {
namespace {

// A host with an edit open in generation 7 and the draft made of it; the
// edit's deadline is 30 s after the clock's start.
struct EditorFixture {
    core::FakeClock clock;
    // Reads the clock declared above it, so advancing that clock is what brings a draft to its
    // deadline.
    OverlayEditorHost host{clock};
    OverlayEditorDraft draft;

    EditorFixture() {
        const EditorTargetWindow target{.monitor_device_name = "\\\\.\\DISPLAY1",
                                        .scale_factor = 1.25,
                                        .x = -1920,
                                        .y = 40,
                                        .width = 1920,
                                        .height = 1080,
                                        .window_handle = 0x1234,
                                        .sim = core::SimulatorKind::lmu};
        const MonotonicInstant deadline = monotonic_instant(clock.monotonic_now() + std::chrono::seconds(30));
        host.generation = 7;
        host.active_generation = 7;
        {
            // The inner scope gives the lock back before the constructor ends. A slot still held
            // would make every later match answer false.
            auto slot = host.lock_slot();
            slot->edit = OverlayEditorEdit{.edit_id = "edit-1", .deadline = deadline, .target = target};
            slot->draft_revision = 3;
        }
        // Repeats the edit's values field by field; a test that needs a mismatch changes just what
        // it is about.
        draft = OverlayEditorDraft{
            .generation = 7, .deadline = deadline, .edit_id = "edit-1", .draft_revision = 3, .target = target};
    }
};

TEST(EditorDraft, CurrentUntilItsDeadlineInItsGeneration) {
    EditorFixture f;
    EXPECT_TRUE(is_editor_draft_current(f.host, f.draft));
    // Also the baseline for the tests that expect false: the untouched draft does match.
    EXPECT_TRUE(editor_draft_matches_edit(f.host, f.draft));

    // The deadline itself is already too late: at 29.999999999 s the draft is current, at 30 s it
    // is not.
    f.clock.advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(is_editor_draft_current(f.host, f.draft)) << "one nanosecond before the deadline";
    f.clock.advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(is_editor_draft_current(f.host, f.draft)) << "at the deadline";
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft));
}

// Three numbers must agree: the host's generation, its active generation and the draft's. In that
// order, 7/8/7 and 8/7/7 are refused and 8/8/8 is accepted, so it is agreement that counts, not
// the number 7.
TEST(EditorDraft, NotCurrentInAnotherGeneration) {
    EditorFixture f;
    f.host.active_generation = 8;
    EXPECT_FALSE(is_editor_draft_current(f.host, f.draft)) << "active generation moved";
    f.host.active_generation = 7;
    f.host.generation = 8;
    EXPECT_FALSE(is_editor_draft_current(f.host, f.draft)) << "the edit ended";
    f.draft.generation = 8;
    f.host.active_generation = 8;
    EXPECT_TRUE(is_editor_draft_current(f.host, f.draft));
}

TEST(EditorDraft, AnyDifferenceFromTheOpenEditDoesNotMatch) {
    using Change = std::function<void(OverlayEditorDraft&)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"edit id", [](OverlayEditorDraft& d) { d.edit_id = "edit-2"; }},
        {"edit id prefix", [](OverlayEditorDraft& d) { d.edit_id = "edit-"; }},
        {"no edit id", [](OverlayEditorDraft& d) { d.edit_id.reset(); }},
        {"revision", [](OverlayEditorDraft& d) { d.draft_revision = 4; }},
        {"deadline seconds", [](OverlayEditorDraft& d) { d.deadline.seconds += 1; }},
        {"deadline nanoseconds", [](OverlayEditorDraft& d) { d.deadline.nanoseconds += 1; }},
        {"window handle", [](OverlayEditorDraft& d) { d.target.window_handle = 0x1235; }},
        {"x", [](OverlayEditorDraft& d) { d.target.x = 0; }},
        {"y", [](OverlayEditorDraft& d) { d.target.y = 41; }},
        {"width", [](OverlayEditorDraft& d) { d.target.width = 1919; }},
        {"height", [](OverlayEditorDraft& d) { d.target.height = 1081; }},
        {"scale factor", [](OverlayEditorDraft& d) { d.target.scale_factor = 1.5; }},
        {"monitor name in other case", [](OverlayEditorDraft& d) { d.target.monitor_device_name = "\\\\.\\display1"; }},
        {"simulator", [](OverlayEditorDraft& d) { d.target.sim = core::SimulatorKind::iracing; }},
    };
    // A new fixture for each case keeps the changes from adding up, so a false answer can only
    // come from the one field named.
    for (const auto& c : cases) {
        EditorFixture f;
        c.change(f.draft);
        EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft)) << c.name;
        // A mismatch must also drop the lock on its way out, or the next user of the slot would
        // find it taken.
        EXPECT_TRUE(f.host.try_lock_slot()) << c.name << ": the lock is free again";
    }
}

TEST(EditorDraft, NaNScaleFactorsNeverMatch) {
    EditorFixture f;
    f.draft.target.scale_factor = std::nan("");
    // Both sides hold NaN, which is unequal even to itself, so the factors are compared as numbers
    // and not as bytes. The temporary guard unlocks at the end of this statement, before the match
    // needs the slot.
    f.host.lock_slot()->edit->target.scale_factor = std::nan("");
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft));
}

TEST(EditorDraft, NoOpenEditMatchesNoDraft) {
    EditorFixture f;
    f.host.lock_slot()->edit.reset();
    // Still current, because that answer looks at generation and deadline and not at the slot's
    // edit.
    EXPECT_TRUE(is_editor_draft_current(f.host, f.draft));
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft));
    // A draft without an id and a slot without an edit are both empty, yet that does not count as
    // a match.
    f.draft.edit_id.reset();
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft));
}

TEST(EditorDraft, AHeldSlotAnswersFalseWithoutWaiting) {
    EditorFixture f;
    {
        // If the match waited for the lock, it would be waiting here for its own caller.
        auto own = f.host.lock_slot();
        EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft)) << "held by the caller itself";
    }

    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        auto slot = f.host.lock_slot();
        // Signalled only once the lock is taken, so the main thread asks while the slot is
        // certainly held.
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft)) << "held by another thread";
    release.set_value();
    // The guard goes when the thread's function ends, so after the join the slot is surely free
    // and the match can succeed again.
    holder.join();
    EXPECT_TRUE(editor_draft_matches_edit(f.host, f.draft));
}

TEST(EditorDraft, AWaitingWriterGetsTheSlotOnRelease) {
    EditorFixture f;
    // Must be released before the join below, or the writer would wait for this guard while this
    // thread waits for the writer.
    auto first = f.host.lock_slot();
    std::thread writer([&] { f.host.lock_slot()->draft_revision = 4; });
    // Released while the writer waits or before it starts: either way it gets
    // the slot once.
    { auto released = std::move(first); }
    writer.join();
    EXPECT_EQ(f.host.lock_slot()->draft_revision, 4U);
}

TEST(EditorDraft, AHolderThatFailedPoisonsTheSlot) {
    EditorFixture f;
    try {
        auto slot = f.host.lock_slot();
        slot->draft_revision = 4;
        // Unwinding destroys the guard while the exception is in flight, and that is what poisons
        // the slot.
        throw std::runtime_error("window gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(f.host.slot_poisoned());
    // Brings the draft level with the revision written before the throw, so the poisoning is the
    // only reason left for the false answer.
    f.draft.draft_revision = 4;
    EXPECT_FALSE(editor_draft_matches_edit(f.host, f.draft));
    EXPECT_TRUE(f.host.try_lock_slot()) << "released after the poisoned answer";
}

}  // namespace
}  // namespace zv::overlays
