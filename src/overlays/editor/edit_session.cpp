/*
 * Works out whether the placement editor is available, waiting, editing or unavailable, ends
 * placements, and writes the state as JSON. Both state reads go through build_overlay_edit_state,
 * which also drops a draft that has expired or whose context, settings or scene moved on. Two
 * counters in the host tell whether a placement is current: a begin sets both to one number, while
 * ending it raises `generation` alone, after which a read throws the draft away. The reason for an
 * end waits in `last_end_reason` until a read reports it.
 */
#include "overlays/editor/edit_session.hpp"

#include <algorithm>
#include <mutex>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

const auto& session_log() { return core::log::logger<"overlays::editor">(); }

std::string_view phase_text(OverlayEditPhase phase) {
    switch (phase) {
        case OverlayEditPhase::Available: return "available";
        case OverlayEditPhase::WaitingForGame: return "waitingForGame";
        case OverlayEditPhase::Editing: return "editing";
        case OverlayEditPhase::Unavailable: break;
    }
    return "unavailable";
}

// The deadline itself already counts as passed. Seconds decide first and nanoseconds only break a
// tie: against 20 s 500 ns, 20 s 499 ns is early, while 20 s 500 ns and 21 s 0 ns are late.
bool at_or_after(const MonotonicInstant& now, const MonotonicInstant& deadline) {
    return now.seconds > deadline.seconds || (now.seconds == deadline.seconds && now.nanoseconds >= deadline.nanoseconds);
}

bool widget_lists_same(const std::vector<readout::Widget>& a, const std::vector<readout::Widget>& b) {
    return std::ranges::equal(a, b, readout::widgets_equal);
}

void append_context(std::string& out, const OverlayEditContext& c) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "sim");
    core::append_json_string(out, core::simulator_kind_text(c.sim));
    core::append_json_key(out, first, "generation");
    out += std::to_string(c.generation);
    core::append_json_key(out, first, "contextRevision");
    out += std::to_string(c.context_revision);
    // The monitor's device name stays on this side: the page only tells monitors apart.
    core::append_json_key(out, first, "monitorId");
    core::append_json_string(out, core::sha256_hex(c.monitor_id));
    core::append_json_key(out, first, "width");
    out += std::to_string(c.width);
    core::append_json_key(out, first, "height");
    out += std::to_string(c.height);
    core::append_json_key(out, first, "scaleFactor");
    core::append_f64(out, c.scale_factor);
    out += '}';
}

// The revision is passed in because it is kept on the slot, beside the draft and not in it.
void append_draft(std::string& out, const OverlayEditorEdit& d, std::uint64_t draft_revision) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "editId");
    core::append_json_string(out, d.edit_id);
    core::append_json_key(out, first, "sceneId");
    core::append_json_string(out, d.scene_id);
    core::append_json_key(out, first, "baseSettingsRevision");
    out += std::to_string(d.base_settings_revision);
    core::append_json_key(out, first, "baseSceneRevision");
    out += std::to_string(d.base_scene_revision);
    core::append_json_key(out, first, "draftRevision");
    out += std::to_string(draft_revision);
    core::append_json_key(out, first, "widgets");
    out += '[';
    for (std::size_t i = 0; i < d.widgets.size(); ++i) {
        if (i > 0) out += ',';
        readout::append_widget(out, d.widgets[i]);
    }
    out += ']';
    core::append_json_key(out, first, "dirty");
    // Compared with the widgets as begun, not with the history: moving a widget away and back in
    // two updates gives dirty false while canUndo stays true.
    out += widget_lists_same(d.widgets, d.base_widgets) ? "false" : "true";
    core::append_json_key(out, first, "canUndo");
    out += d.history.empty() ? "false" : "true";
    core::append_json_key(out, first, "text");
    readout::append_scene_text(out, d.text);
    out += '}';
}

OverlayEditState unavailable(Refusal reason, std::optional<OverlayEditContext> context) {
    return OverlayEditState{.phase = OverlayEditPhase::Unavailable, .reason = reason, .context = std::move(context)};
}

std::optional<Refusal> last_end_reason(OverlayEditorHost& host) {
    const std::scoped_lock lock(host.end_reason_lock);
    return host.last_end_reason;
}

// A begin that goes from 4 to 5 stores 5 in both counters; an end moves only `generation` to 6,
// and 6 against 5 means the placement is over.
bool placement_current(const OverlayEditorHost& host) {
    return host.generation.load(std::memory_order_acquire) == host.active_generation.load(std::memory_order_acquire);
}

// The context a state is read with, bound to `bound` when a draft is open.
std::expected<OverlayEditContext, Refusal> context_of_frame(OverlayEditorHost& host, const PlacementServices& services,
                                                            const PlacementFrame& frame,
                                                            const OverlayEditContext* bound) {
    // 0 stands for no editor window and is handed on below as an absent value, not as a window id.
    const DesktopWindowId editor = host.editor_window.load(std::memory_order_acquire);
    return check_placement_context(frame, services.frames, services.overlay_state.load(std::memory_order_acquire),
                                   bound, editor != 0 ? std::optional(editor) : std::nullopt, services.observer);
}

// The refusal of a read when the operation in flight was asked to stop.
Refusal cancelled_refusal(OverlayEditorHost& host) { return last_end_reason(host).value_or(Refusal::Cancelled); }

// The refusal of a read once the placement is no longer current: why it
// ended, kept in `reported`, when it ended with a reason.
std::optional<std::expected<OverlayEditContext, Refusal>> ended_refusal(OverlayEditorHost& host,
                                                                       std::optional<Refusal>& reported) {
    reported = last_end_reason(host);
    // Without a stored reason the caller gets nothing and reads the context as usual, so a
    // discarded placement can come out as Available and not as a refusal.
    if (!reported) return std::nullopt;
    return std::unexpected(*reported);
}

// The phase a waiting begin shows, and a reason reported once.
void finish_read(OverlayEditorHost& host, OverlayEditState& state, const std::optional<Refusal>& reported) {
    // A begin keeps polling on this one refusal, so only this one is shown as waiting. The reason
    // itself stays in the state.
    if (host.waiting.load(std::memory_order_acquire) && state.reason == Refusal::ViewportUnavailable)
        state.phase = OverlayEditPhase::WaitingForGame;
    if (reported) {
        const std::scoped_lock lock(host.end_reason_lock);
        // Cleared only if it is still the reason just reported, so a different one stored
        // meanwhile waits for the next read. A read that gave up with Busy does not get this far
        // and leaves the reason in place.
        if (host.last_end_reason == reported) host.last_end_reason.reset();
    }
}

// Drops the draft of an ended placement and asks its operation to stop;
// `was_current`: the placement was current when it ended.
void end_draft(OverlayEditorHost& host, std::optional<Refusal> reason, bool was_current) {
    bool preparing = false;
    {
        // The callers raise `generation` first, so an operation in flight already fails its
        // validity check; the token stops it as well. This lock is let go before the slot is
        // tried.
        const std::scoped_lock lock(host.operation_lock);
        if (host.operation) {
            preparing = true;
            host.operation->store(true, std::memory_order_release);
        }
    }
    // Stands in when the slot cannot be had: the draft then stays for the moment, and a later read
    // drops it on finding the placement no longer current. With the slot in hand, the draft's
    // actual presence decides.
    bool drafted = was_current;
    if (auto slot = host.try_lock_slot(); slot && !host.slot_poisoned()) {
        drafted = (*slot)->edit.has_value();
        (*slot)->edit.reset();
    }
    host.editor_window.store(0, std::memory_order_release);
    // With neither an operation nor a draft nothing was ended, so no reason is stored for a later
    // read to report.
    if (!preparing && !drafted) return;
    const std::string_view reason_name = reason ? overlay_edit_refusal_name(*reason) : std::string_view("none");
    core::log::event(session_log(), core::log::Level::info, "overlay editor draft ended",
                     {{"reason", reason_name}, {"preparing", preparing}, {"drafted", drafted}});
    if (reason) {
        const std::scoped_lock lock(host.end_reason_lock);
        host.last_end_reason = reason;
    }
}

}  // namespace

std::string overlay_edit_state_json(const OverlayEditState& state) {
    std::string out;
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "schemaVersion");
    out += '1';
    core::append_json_key(out, first, "state");
    core::append_json_string(out, phase_text(state.phase));
    core::append_json_key(out, first, "reason");
    out += overlay_edit_refusal_json(state.reason);
    core::append_json_key(out, first, "context");
    if (state.context) {
        append_context(out, *state.context);
    } else {
        out += "null";
    }
    core::append_json_key(out, first, "draft");
    if (state.draft) {
        append_draft(out, *state.draft, state.draft_revision);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::expected<OverlayEditContext, OverlayEditRefusal> take_placement_context(OverlayEditorHost& host,
                                                                            const PlacementServices& services) {
    const std::optional<PlacementFrame> frame = services.frames();
    if (!frame) return std::unexpected(Refusal::SourceInactive);
    // Copied so that it outlives the slot, which is let go before the context is checked. A caller
    // must not hold the slot itself, or the try below finds it taken and the answer is Busy.
    std::optional<OverlayEditContext> bound;
    {
        auto slot = host.try_lock_slot();
        if (!slot || host.slot_poisoned()) return std::unexpected(Refusal::Busy);
        if ((*slot)->edit) bound = (*slot)->edit->context;
    }
    return context_of_frame(host, services, *frame, bound ? &*bound : nullptr);
}

OverlayEditState build_overlay_edit_state(EditorEditSlot& slot, const readout::SceneSettings& document,
                                          const std::expected<OverlayEditContext, OverlayEditRefusal>& context,
                                          MonotonicInstant now) {
    // Any failure to establish the context costs the draft, and the state then carries no context.
    if (!context) {
        slot.edit.reset();
        return unavailable(context.error(), std::nullopt);
    }
    if (!slot.edit) return OverlayEditState{.phase = OverlayEditPhase::Available, .context = *context};
    const OverlayEditorEdit& draft = *slot.edit;
    std::optional<Refusal> ended;
    // The first cause that applies is the one reported: deadline, then context, then document.
    if (at_or_after(now, draft.deadline)) {
        ended = Refusal::Deadline;
    } else if (!same_edit_context(draft.context, *context)) {
        ended = Refusal::ContextLost;
    } else {
        const bool scene_kept = std::ranges::any_of(document.scenes, [&](const readout::Scene& s) {
            return s.id == draft.scene_id && s.revision == draft.base_scene_revision;
        });
        // A settings change ends the draft even if it was made to another scene: begun at settings
        // revision 7 and scene revision 3, a document at 8 gives SceneChanged though the scene is
        // still at 3.
        if (document.revision != draft.base_settings_revision || !scene_kept) ended = Refusal::SceneChanged;
    }
    if (ended) {
        // `draft` refers into the slot and must not be read after this reset.
        slot.edit.reset();
        return unavailable(*ended, *context);
    }
    return OverlayEditState{.phase = OverlayEditPhase::Editing,
                            .context = *context,
                            .draft = draft,
                            .draft_revision = slot.draft_revision};
}

std::expected<OverlayEditState, OverlayEditRefusal> read_overlay_edit_state(OverlayEditorHost& host,
                                                                            const PlacementServices& services) {
    // Read before a lock is taken, so a slow store keeps neither the operation lock nor the slot
    // busy.
    const auto document = ZV_TRY(read_scene_document_for_placement(services.scenes));

    bool cancelled = false;
    {
        std::unique_lock lock(host.operation_lock, std::try_to_lock);
        if (!lock) return std::unexpected(Refusal::Busy);
        // A task removes its token when it ends, so a raised one found here belongs to an
        // operation still winding down. This goes before an ended placement, and the refusal it
        // leads to also makes the state build drop the draft.
        cancelled = host.operation && host.operation->load(std::memory_order_acquire);
    }
    std::optional<Refusal> reported;
    std::optional<std::expected<OverlayEditContext, Refusal>> decided;
    if (cancelled) {
        decided = std::unexpected(cancelled_refusal(host));
    } else if (!placement_current(host)) {
        {
            auto slot = host.try_lock_slot();
            if (!slot || host.slot_poisoned()) return std::unexpected(Refusal::Busy);
            (*slot)->edit.reset();
        }
        decided = ended_refusal(host, reported);
    }
    // take_placement_context tries the slot on its own, which is why the block above has let it go
    // by now.
    const std::expected<OverlayEditContext, Refusal> context =
        decided ? std::move(*decided) : take_placement_context(host, services);

    OverlayEditState state;
    {
        auto slot = host.try_lock_slot();
        if (!slot || host.slot_poisoned()) return std::unexpected(Refusal::Busy);
        state = build_overlay_edit_state(**slot, document, context, monotonic_instant(host.clock().monotonic_now()));
    }
    finish_read(host, state, reported);
    return state;
}

// For a caller that already holds the slot, as the edit runner does after its job;
// read_overlay_edit_state would try to take it again. Document and cancel flag come from the
// caller, so neither the store nor the operation lock is used here.
OverlayEditState read_overlay_edit_state_held(OverlayEditorHost& host, EditorEditSlot& slot,
                                              const readout::SceneSettings& document, bool cancelled,
                                              const PlacementServices& services) {
    std::optional<Refusal> reported;
    std::optional<std::expected<OverlayEditContext, Refusal>> decided;
    if (cancelled) {
        decided = std::unexpected(cancelled_refusal(host));
    } else if (!placement_current(host)) {
        slot.edit.reset();
        decided = ended_refusal(host, reported);
    }
    // Stands when there is neither a decided refusal nor a frame; the state build then drops an
    // open draft too.
    std::expected<OverlayEditContext, Refusal> context = std::unexpected(Refusal::SourceInactive);
    if (decided) {
        context = std::move(*decided);
    } else if (const std::optional<PlacementFrame> frame = services.frames()) {
        context = context_of_frame(host, services, *frame, slot.edit ? &slot.edit->context : nullptr);
    }
    OverlayEditState state =
        build_overlay_edit_state(slot, document, context, monotonic_instant(host.clock().monotonic_now()));
    finish_read(host, state, reported);
    return state;
}

void end_placement_by_divuved(OverlayEditorHost& host, OverlayEditRefusal reason) {
    // Raised whatever the state, so a begin still preparing under the old number is stopped as
    // well. With 5 in both counters the placement was current and `generation` becomes 6; 0 does
    // not count as a placement even where the counters agree on it.
    const std::uint64_t old = host.generation.fetch_add(1, std::memory_order_acq_rel);
    const bool was_current = old == host.active_generation.load(std::memory_order_acquire) && old != 0;
    if (was_current)
        core::log::event(session_log(), core::log::Level::info, "overlay placement: ended by Vodeviv",
                         {{"reason", overlay_edit_refusal_name(reason)}});
    end_draft(host, reason, was_current);
}

void end_placement_by_window(OverlayEditorHost& host, std::uint64_t generation, OverlayEditRefusal reason) {
    std::uint64_t expected = generation;
    // A window can end only its own placement. If 5 was discarded, giving 6, and a new one begun,
    // giving 7, a late close for 5 finds 7 and changes nothing.
    if (!host.generation.compare_exchange_strong(expected, generation + 1, std::memory_order_acq_rel)) return;
    const bool was_current = generation == host.active_generation.load(std::memory_order_acquire);
    if (was_current)
        core::log::event(session_log(), core::log::Level::info, "overlay placement: ended by the placement window",
                         {{"reason", overlay_edit_refusal_name(reason)}});
    end_draft(host, reason, was_current);
}

std::expected<OverlayEditState, OverlayEditRefusal> cancel_pending_operation(OverlayEditorHost& host,
                                                                            const PlacementServices& services) {
    {
        const std::scoped_lock lock(host.operation_lock);
        if (!host.operation) return std::unexpected(Refusal::NotEditing);
        // Only a request: the task stops at its next check, and `generation` stays as it is. The
        // lock is released before the read below, which tries the same one.
        host.operation->store(true, std::memory_order_release);
    }
    return read_overlay_edit_state(host, services);
}

std::expected<OverlayEditState, OverlayEditRefusal> discard_current_placement(OverlayEditorHost& host,
                                                                             std::string_view edit_id,
                                                                             const PlacementServices& services) {
    {
        std::unique_lock lock(host.edit_id_lock, std::try_to_lock);
        if (!lock) return std::unexpected(Refusal::Busy);
        // A begin holds this lock while it raises `generation` and stores the id, so both are seen
        // together. An absent id equals no text, so repeating a discard gives Conflict.
        if (host.placement_edit_id != std::optional<std::string>(edit_id)) return std::unexpected(Refusal::Conflict);
        host.generation.fetch_add(1, std::memory_order_acq_rel);
        host.placement_edit_id.reset();
    }
    // A discard stores no reason, so the read that follows has no end to report.
    end_draft(host, std::nullopt, true);
    return read_overlay_edit_state(host, services);
}

std::optional<OverlayEditRefusal> check_edit_caller(OverlayEditorHost& host, std::string_view window_label) {
    // The main window passes without a look at the slot; for an update, undo or commit a missing
    // draft is caught later by check_draft_request. The editor window is let through only while a
    // draft is open.
    if (window_label == kMainWindowLabel) return std::nullopt;
    if (window_label != kEditorWindowLabel) return Refusal::PermissionDenied;
    auto slot = host.try_lock_slot();
    if (!slot || host.slot_poisoned()) return Refusal::Busy;
    if (!(*slot)->edit) return Refusal::NotEditing;
    return std::nullopt;
}

}  // namespace zv::overlays
