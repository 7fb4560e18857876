/*
 * Pins down when placing widgets over the simulator's window is refused, and how each refusal
 * reads. The cases start from a frame that passes the source checks, spoil it in one way, and tell
 * from the refusal which check stopped it. There is no desktop here, so ViewportUnavailable means
 * the source checks were passed. The remaining tests fix the text behind the source key, the
 * context fields that count as a change, and what a publisher yields before and after its
 * generation begins.
 */
#include "overlays/editor/placement_context.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/hash.hpp"
#include "overlays/controller/runtime_status.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

TEST(OverlayEditRefusal, TextsNamesAndSentences) {
    EXPECT_EQ(overlay_edit_refusal_json(std::nullopt), "null");
    EXPECT_EQ(overlay_edit_refusal_json(Refusal::DisplayUnverified), "\"displayUnverified\"");
    EXPECT_EQ(overlay_edit_refusal_code(Refusal::PermissionDenied), "permissionDenied");
    EXPECT_EQ(overlay_edit_refusal_code(Refusal::NoScene), "noScene");
    EXPECT_EQ(overlay_edit_refusal_name(Refusal::SourceStale), "SourceStale");
    EXPECT_EQ(overlay_edit_refusal_sentence(Refusal::Busy), "a placement call is still running");
    EXPECT_EQ(overlay_edit_refusal_sentence(Refusal::DisplayUnverified), "the simulator is not in a borderless window");
    EXPECT_EQ(overlay_edit_refusal_sentence(Refusal::Conflict), "placing could not start");
    EXPECT_EQ(overlay_edit_refusal_sentence(Refusal::NoScene), "no scene is assigned to this kind of session");
    // Every code has its own text.
    for (std::size_t i = 0; i < overlay_edit_refusal_count; ++i)
        for (std::size_t j = i + 1; j < overlay_edit_refusal_count; ++j)
            EXPECT_NE(overlay_edit_refusal_code(static_cast<Refusal>(i)),
                      overlay_edit_refusal_code(static_cast<Refusal>(j)));

    // A refused window and a lost write context read as the overlay commands and the scene store write them.
    EXPECT_EQ(overlay_edit_refusal_code(Refusal::PermissionDenied), overlay_refusal_text(OverlayRefusal::PermissionDenied));
    EXPECT_EQ(overlay_edit_refusal_code(Refusal::ContextLost), readout::scene_store_error_code(readout::SceneStoreError::WriteContextLost));

    // Io and UnsupportedSchema both become Unavailable, so the refusal alone no longer tells them
    // apart; a conflict and a lost write context stay distinct.
    EXPECT_EQ(overlay_edit_refusal_of(readout::SceneStoreError::RevisionConflict), Refusal::Conflict);
    EXPECT_EQ(overlay_edit_refusal_of(readout::SceneStoreError::WriteContextLost), Refusal::ContextLost);
    EXPECT_EQ(overlay_edit_refusal_of(readout::SceneStoreError::Io), Refusal::Unavailable);
    EXPECT_EQ(overlay_edit_refusal_of(readout::SceneStoreError::UnsupportedSchema), Refusal::Unavailable);
}

// A source reading a race of iRacing with fresh telemetry, copied from the
// latest publication.
PlacementFrame reading_frame() {
    PlacementFrame f;
    f.state = live::LiveStateKind::active;
    f.telemetry = live::FreshnessLease{.state = live::LeaseState::tracked};
    f.session_key = live::SessionKey{12, 3};
    f.session_kind = live::SessionKind{live::SessionKindTag::race, {}};
    f.generation = 4;
    f.context_revision = 9;
    // Equal stamps say nothing was published after the copy; the newer publication row breaks just
    // this by raising current_stamp to 78.
    f.stamp = f.current_stamp = 77;
    return f;
}

// A null bound asks as a new placement would, a pointer as a draft already tied to that context
// would. The callback returns the same frame, so a second reading of the source agrees with the
// first.
std::expected<OverlayEditContext, Refusal> check(const PlacementFrame& f, const OverlayEditContext* bound = nullptr) {
    SimWindowObserver no_desktop(nullptr);
    return check_placement_context(
        f, [&] { return std::optional(f); }, 1, bound, std::nullopt, no_desktop);
}

// The window would fail in every row, so a source refusal in its place proves the order. A bound
// draft rides out a stale state, a bad or missing lease and a newer publication. A waiting source,
// a missing session key and another simulator's session are refused with or without a draft.
TEST(PlacementContext, TheSourceIsCheckedBeforeTheWindow) {
    struct Case {
        const char* what;
        void (*change)(PlacementFrame&);
        Refusal unbound;
        Refusal bound;
    };
    // In the largest stamp row the two stamps are equal, so comparing them finds no newer
    // publication, yet an unbound check still answers ContextLost.
    const Case cases[] = {
        // Everything holds: only the window (there is no desktop here) fails.
        {"reading", [](PlacementFrame&) {}, Refusal::ViewportUnavailable, Refusal::ViewportUnavailable},
        {"newer publication", [](PlacementFrame& f) { f.current_stamp += 1; }, Refusal::ContextLost,
         Refusal::ViewportUnavailable},
        {"largest stamp",
         [](PlacementFrame& f) { f.stamp = f.current_stamp = std::numeric_limits<std::uint64_t>::max(); },
         Refusal::ContextLost, Refusal::ViewportUnavailable},
        {"stale", [](PlacementFrame& f) { f.state = live::LiveStateKind::stale; }, Refusal::SourceStale,
         Refusal::ViewportUnavailable},
        {"waiting", [](PlacementFrame& f) { f.state = live::LiveStateKind::waiting_for_session; },
         Refusal::SourceInactive, Refusal::SourceInactive},
        {"no lease", [](PlacementFrame& f) { f.telemetry.reset(); }, Refusal::SourceStale,
         Refusal::ViewportUnavailable},
        {"untracked lease", [](PlacementFrame& f) { f.telemetry->state = live::LeaseState::untracked; },
         Refusal::SourceStale, Refusal::ViewportUnavailable},
        {"expired lease", [](PlacementFrame& f) { f.telemetry->expired = true; }, Refusal::SourceStale,
         Refusal::ViewportUnavailable},
        {"no session key", [](PlacementFrame& f) { f.session_key.reset(); }, Refusal::SourceInactive,
         Refusal::SourceInactive},
        {"other simulator's session", [](PlacementFrame& f) { f.session_sim = SimulatorKind::lmu; },
         Refusal::SourceInactive, Refusal::SourceInactive},
    };
    // Only the window is filled in, and the reading row still answers ViewportUnavailable: a
    // mismatch with the bound context is not reported ahead of the missing window.
    OverlayEditContext bound;
    bound.window = 5;
    for (const Case& c : cases) {
        PlacementFrame f = reading_frame();
        c.change(f);
        const auto unbound_answer = check(f);
        // Calling error() on an expected that holds a value is undefined, so the test has to stop
        // here if a check ever passes.
        ASSERT_FALSE(unbound_answer) << c.what;
        EXPECT_EQ(unbound_answer.error(), c.unbound) << c.what;
        const auto bound_answer = check(f, &bound);
        ASSERT_FALSE(bound_answer) << c.what;
        EXPECT_EQ(bound_answer.error(), c.bound) << c.what;
    }
}

// The key hashes compact JSON in a fixed order: counter, session ids, kind. The text is written by
// hand, so a renamed field, a new order or an added space fails the test.
TEST(PlacementContext, TheSourceKeyDigestsTheCounterSessionAndKind) {
    const live::SessionKey key{12, 3};
    const live::SessionKind race{live::SessionKindTag::race, {}};
    EXPECT_EQ(placement_source_key(7, key, race),
              core::sha256_hex(R"([7,{"uniqueId":12,"sessionNum":3},{"kind":"race"}])"));
    // Absent ids are hashed as null instead of being left out, and this kind adds a label that the
    // race has not.
    EXPECT_EQ(placement_source_key(7, {std::nullopt, std::nullopt}, {live::SessionKindTag::other, "Hotlap"}),
              core::sha256_hex(R"([7,{"uniqueId":null,"sessionNum":null},{"kind":"other","label":"Hotlap"}])"));
    EXPECT_NE(placement_source_key(8, key, race), placement_source_key(7, key, race));
}

TEST(PlacementContext, SamenessIgnoresRevisionStampAndMode) {
    const OverlayEditContext a{.monitor_id = "DP-1", .scale_factor = 1.25, .x = 10, .y = 20, .width = 1280,
                               .height = 720, .generation = 3, .context_revision = 1, .sim = SimulatorKind::lmu,
                               .source_key = "k", .window = 42, .stamp = 5,
                               .window_mode = SimWindowMode::Windowed};
    OverlayEditContext b = a;
    b.context_revision = 2;
    b.stamp = 6;
    b.window_mode = SimWindowMode::BorderlessAssumed;
    EXPECT_TRUE(same_edit_context(a, b));
    // Each call changes a fresh copy of a, so a single differing field has to be enough.
    const auto differs = [&](void (*change)(OverlayEditContext&)) {
        OverlayEditContext c = a;
        change(c);
        return !same_edit_context(a, c);
    };
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.x += 1; }));
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.scale_factor = 1.5; }));
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.monitor_id = "DP-2"; }));
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.source_key = "j"; }));
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.window = 43; }));
    EXPECT_TRUE(differs([](OverlayEditContext& c) { c.generation = 4; }));
}

// Beginning a generation is enough to make a frame available, but it has no session key yet, so
// the check refuses it as SourceInactive.
TEST(PlacementContext, AStoppedSourceHasNoFrameToCopy) {
    live::LivePublisher publisher;
    EXPECT_FALSE(copy_live_frame_snapshot(publisher, 0));
    publisher.begin_generation();
    const auto frame = copy_live_frame_snapshot(publisher, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stamp, frame->current_stamp);
    EXPECT_FALSE(frame->session_key);
    const auto answer = check(*frame);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Refusal::SourceInactive);
}

}  // namespace
}  // namespace zv::overlays
