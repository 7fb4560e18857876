/*
 * Makes, changes, undoes and saves the placement draft kept in an EditorEditSlot. A begin copies a
 * scene's widgets into the draft along with the revisions they came from; updates and undo touch
 * only that copy, and a commit carries it into the document through the scene repository. Later
 * requests quote the draft's id and current revision, which moves on with each change, so one made
 * against an older state is refused. A refused update, undo or commit leaves the draft as it was.
 */
#include "overlays/editor/edit_operations.hpp"

#include <algorithm>

#include "core/uuid.hpp"
#include "overlays/editor/placement_geometry.hpp"
#include "readout/scene/scene_validation.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

bool rect_unchanged(const readout::NormalizedRect& a, const readout::NormalizedRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The parts of two contexts a committed viewport depends on.
bool same_display(const OverlayEditContext& a, const OverlayEditContext& b) {
    return a.sim == b.sim && a.generation == b.generation && a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height && a.scale_factor == b.scale_factor && a.monitor_id == b.monitor_id;
}

}  // namespace

std::optional<OverlayEditRefusal> check_draft_request(const EditorEditSlot& slot, const std::string& edit_id,
                                                      std::uint64_t expected_draft_revision) {
    if (!slot.edit) return Refusal::NotEditing;
    // The revision goes up with each change, so a request that quotes 3 after another has made it
    // 4 gets Conflict instead of overwriting a state its sender has not seen.
    if (slot.edit->edit_id != edit_id || slot.draft_revision != expected_draft_revision) return Refusal::Conflict;
    // Checked before any increment: the last change allowed lands on the limit itself, and from
    // there update, undo and commit are all refused.
    if (slot.draft_revision >= kMaxDraftRevision) return Refusal::InvalidRequest;
    return std::nullopt;
}

std::optional<OverlayEditRefusal> begin_edit(OverlayEditorHost& host, EditorEditSlot& slot,
                                             const OverlayEditContext& context, const readout::SceneSettings& document,
                                             const BeginRequest& request,
                                             const std::optional<EditorPresentation>& presentation) {
    const core::MonotonicTime now = host.clock().monotonic_now();
    // A draft that no longer holds is dropped here, so that it does not block the new one.
    (void)build_overlay_edit_state(slot, document, context, monotonic_instant(now));
    if (slot.edit) return Refusal::Busy;
    if (request.expected_settings_revision != document.revision) return Refusal::Conflict;
    const auto scene = std::ranges::find(document.scenes, request.scene_id, &readout::Scene::id);
    if (scene == document.scenes.end()) return Refusal::InvalidRequest;
    if (scene->sim != context.sim) return Refusal::ContextLost;
    if (readout::validate_scene_document(document) != readout::SceneValidationStatus::Valid) return Refusal::InvalidRequest;

    // Two lists start out equal: `widgets` takes the edits while `base_widgets` stays as begun,
    // which is how the state JSON tells whether the draft is dirty. The base revisions let
    // build_overlay_edit_state and commit_edit notice that the document moved on.
    OverlayEditorEdit draft{
        .edit_id = core::new_uuid_v4().to_string(),
        .deadline = monotonic_instant(now + kDraftLifetime),
        .target = EditorTargetWindow{.monitor_device_name = context.monitor_id,
                                     .scale_factor = context.scale_factor,
                                     .x = context.x,
                                     .y = context.y,
                                     .width = context.width,
                                     .height = context.height,
                                     .window_handle = static_cast<std::uintptr_t>(context.window),
                                     .sim = context.sim},
        .context = context,
        .scene_id = scene->id,
        .viewport = readout::Viewport{.monitor_id = context.monitor_id,
                             .x = context.x,
                             .y = context.y,
                             .width = context.width,
                             .height = context.height,
                             .scale_factor = context.scale_factor},
        .widgets = scene->widgets,
        .base_widgets = scene->widgets,
        .history = {},
        .base_scene_revision = scene->revision,
        .base_settings_revision = document.revision,
        .text = scene->text,
    };
    {
        // Taken before the slot is filled, so a begin that ends in Busy here leaves no draft
        // behind. Without a presentation the default replaces the earlier one, so nothing of a
        // former placement's look carries over.
        std::unique_lock lock(host.presentation_lock, std::try_to_lock);
        if (!lock) return Refusal::Busy;
        host.presentation = presentation.value_or(EditorPresentation{});
    }
    slot.edit = std::move(draft);
    slot.draft_revision = 1;
    {
        const std::scoped_lock lock(host.shortcut_refusal_lock);
        host.shortcut_refusal.reset();
    }
    return std::nullopt;
}

std::optional<OverlayEditRefusal> update_edit(EditorEditSlot& slot, const UpdateRequest& request) {
    if (auto refused = check_draft_request(slot, request.edit_id, request.expected_draft_revision)) return refused;
    if (!is_valid_normalized_rect(request.rect)) return Refusal::InvalidGeometry;
    OverlayEditorEdit& draft = *slot.edit;
    // Measured on the simulator window's client area; pedals and trailing draw their own size.
    const bool own_size = request.kind == readout::WidgetKind::Pedals || request.kind == readout::WidgetKind::Trailing;
    // The floor is in pixels, so one fraction can pass or fail depending on the window: with a
    // floor of 1, a width of 0.0005 gives 0.96 on 1920 px and is refused, but 1.28 on 2560 px and
    // passes.
    const double min_width = own_size ? 1 : kPlacementMinWidthPx;
    const double min_height = own_size ? 1 : kPlacementMinHeightPx;
    if (draft.context.width * request.rect.width < min_width || draft.context.height * request.rect.height < min_height)
        return Refusal::InvalidGeometry;
    const auto widget = std::ranges::find(draft.widgets, request.kind, &readout::Widget::kind);
    if (widget == draft.widgets.end()) return Refusal::InvalidRequest;
    // Done without a new revision or history step, so putting a widget back where it was does not
    // cost an undo.
    if (rect_unchanged(widget->rect, request.rect)) return std::nullopt;
    // Each step keeps the whole widget list. With 32 stored, the next change drops the oldest
    // first, and undo can then no longer step back to the list the draft began with.
    if (draft.history.size() >= kEditHistoryLimit) draft.history.pop_front();
    draft.history.push_back(draft.widgets);
    widget->rect = request.rect;
    ++slot.draft_revision;
    return std::nullopt;
}

std::optional<OverlayEditRefusal> undo_edit(EditorEditSlot& slot, const RevisionRequest& request) {
    if (auto refused = check_draft_request(slot, request.edit_id, request.expected_draft_revision)) return refused;
    OverlayEditorEdit& draft = *slot.edit;
    if (draft.history.empty()) return std::nullopt;
    draft.widgets = std::move(draft.history.back());
    draft.history.pop_back();
    // Undo counts upwards too: an update takes revision 1 to 2 and its undo gives 3, so a request
    // still holding 1 does not pass as current.
    ++slot.draft_revision;
    return std::nullopt;
}

std::optional<OverlayEditRefusal> commit_edit(EditorEditSlot& slot, const RevisionRequest& request,
                                              const OverlayEditContext& context, readout::SceneRepository& scenes,
                                              const std::function<bool()>& fence) {
    if (auto refused = check_draft_request(slot, request.edit_id, request.expected_draft_revision)) return refused;
    const OverlayEditorEdit& draft = *slot.edit;
    // The store's callback can only answer with a SceneStoreError, so the precise refusal is kept
    // here and looked at before the store's own result.
    std::optional<Refusal> refusal;
    // Aborts the store's write with the editor's own refusal.
    const auto refuse = [&](Refusal r) -> std::expected<void, readout::SceneStoreError> {
        refusal = r;
        return std::unexpected(readout::SceneStoreError::Invalid);
    };
    // Every check comes before the first assignment, so a refusal leaves the document handed in by
    // the store unchanged.
    const auto edit = [&](readout::SceneSettings& document) -> std::expected<void, readout::SceneStoreError> {
        if (!fence()) return refuse(Refusal::ContextLost);
        if (!same_display(draft.context, context)) return refuse(Refusal::ContextLost);
        if (readout::validate_scene_document(document) != readout::SceneValidationStatus::Valid) return refuse(Refusal::Unavailable);
        const auto scene = std::ranges::find(document.scenes, draft.scene_id, &readout::Scene::id);
        if (scene == document.scenes.end()) return refuse(Refusal::Unavailable);
        if (scene->revision != draft.base_scene_revision || scene->sim != context.sim) return refuse(Refusal::Conflict);
        scene->widgets = draft.widgets;
        scene->viewport = draft.viewport;
        ++scene->revision;
        ++document.revision;
        return {};
    };
    const auto written = scenes.commit_scene_edit(draft.base_settings_revision, edit, fence);
    if (refusal) return refusal;
    if (!written) return overlay_edit_refusal_of(written.error());
    // Dropped only after the write, so a refused commit can be tried again. The written document
    // has a new revision, and a draft kept past this point would be ended as SceneChanged by the
    // next state build.
    slot.edit.reset();
    return std::nullopt;
}

}  // namespace zv::overlays
