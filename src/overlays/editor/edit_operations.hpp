#pragma once

// The steps that change a placement's draft: begin makes it, update moves
// or resizes one widget, undo steps back through the history, and commit
// writes the draft into the scene document as one new revision. Each runs
// with the draft's slot held and answers nothing (done) or a refusal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "overlays/editor/edit_session.hpp"
#include "overlays/editor/editor_draft.hpp"
#include "overlays/editor/editor_refusal.hpp"
#include "overlays/editor/placement_context.hpp"
#include "readout/scene/scene_repository.hpp"

namespace zv::overlays {

inline constexpr std::size_t kEditHistoryLimit = 32;
inline constexpr std::uint64_t kMaxDraftRevision = 9'007'199'254'740'990;  // 2^53 - 2
inline constexpr std::chrono::seconds kDraftLifetime{600};

struct BeginRequest {
    std::string scene_id;
    std::uint64_t expected_settings_revision = 0;
};

struct UpdateRequest {
    std::string edit_id;
    std::uint64_t expected_draft_revision = 0;
    readout::WidgetKind kind = readout::WidgetKind::EngineerCard;
    readout::NormalizedRect rect;
};

struct RevisionRequest {
    std::string edit_id;
    std::uint64_t expected_draft_revision = 0;
};

// The draft exists, is the one named, at the revision expected, and one more
// revision stays exact in a double on the front end.
std::optional<OverlayEditRefusal> check_draft_request(const EditorEditSlot& slot, const std::string& edit_id,
                                                      std::uint64_t expected_draft_revision);

// Makes the draft of `request.scene_id` over `context`, and dresses the
// editor as `presentation` says (workshop and English without one).
std::optional<OverlayEditRefusal> begin_edit(OverlayEditorHost& host, EditorEditSlot& slot,
                                             const OverlayEditContext& context, const readout::SceneSettings& document,
                                             const BeginRequest& request,
                                             const std::optional<EditorPresentation>& presentation);

std::optional<OverlayEditRefusal> update_edit(EditorEditSlot& slot, const UpdateRequest& request);

std::optional<OverlayEditRefusal> undo_edit(EditorEditSlot& slot, const RevisionRequest& request);

// Writes the draft's widgets and viewport into its scene through the store;
// `fence` is asked before the document is read and again right before the
// file is replaced. The draft is dropped once written.
std::optional<OverlayEditRefusal> commit_edit(EditorEditSlot& slot, const RevisionRequest& request,
                                              const OverlayEditContext& context, readout::SceneRepository& scenes,
                                              const std::function<bool()>& fence);

}  // namespace zv::overlays
