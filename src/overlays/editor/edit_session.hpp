#pragma once

// The placement edit session: what the front end and the editor window are
// told of the current placement, read fresh each time from the draft, the
// scene document and the placement context, and every way a placement ends.
// Reads never wait for a lock: contention is answered with "busy".

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "overlays/editor/editor_draft.hpp"
#include "overlays/editor/editor_refusal.hpp"
#include "overlays/controller/runtime_status.hpp"
#include "overlays/editor/placement_context.hpp"
#include "readout/scene/scene_repository.hpp"

namespace zv::overlays {

inline constexpr std::string_view kEditorWindowLabel = "divuved-overlay-editor";

enum class OverlayEditPhase : std::uint8_t { Available, WaitingForGame, Editing, Unavailable };

struct OverlayEditState {
    OverlayEditPhase phase = OverlayEditPhase::Unavailable;
    std::optional<OverlayEditRefusal> reason = {};
    std::optional<OverlayEditContext> context = {};
    // A copy of the draft while editing.
    std::optional<OverlayEditorEdit> draft = {};
    std::uint64_t draft_revision = 0;
};

// The state's JSON object, keys in their fixed order.
std::string overlay_edit_state_json(const OverlayEditState& state);

// What the placement reads beside the host: the live frame, the scene
// store, the simulator window and the overlay state counter.
struct PlacementServices {
    PlacementFrameSource frames;
    const readout::SceneRepository& scenes;
    SimWindowObserver& observer;
    const std::atomic<std::uint64_t>& overlay_state;
};

// The context now, bound to the open draft's when there is one.
std::expected<OverlayEditContext, OverlayEditRefusal> take_placement_context(OverlayEditorHost& host,
                                                                            const PlacementServices& services);

// With the slot held: the state of `slot` against the document and the
// context (or the refusal) now. A draft that expired, lost its context or
// was overtaken by a change of the document is dropped.
OverlayEditState build_overlay_edit_state(EditorEditSlot& slot, const readout::SceneSettings& document,
                                          const std::expected<OverlayEditContext, OverlayEditRefusal>& context,
                                          MonotonicInstant now);

std::expected<OverlayEditState, OverlayEditRefusal> read_overlay_edit_state(OverlayEditorHost& host,
                                                                            const PlacementServices& services);
// The same read by the holder of the draft lock, which it never gives up
// meanwhile: an operation answers with the placement it has just changed
// even when another reader is waiting to look. `cancelled`: the holder's
// operation was asked to stop.
OverlayEditState read_overlay_edit_state_held(OverlayEditorHost& host, EditorEditSlot& slot,
                                              const readout::SceneSettings& document, bool cancelled,
                                              const PlacementServices& services);

// The program ends the current placement (overlays hidden, live restarted, exit).
void end_placement_by_divuved(OverlayEditorHost& host, OverlayEditRefusal reason);
// The editor window ends the placement of generation `generation`; nothing
// when that placement is no longer current.
void end_placement_by_window(OverlayEditorHost& host, std::uint64_t generation, OverlayEditRefusal reason);
// Asks the operation in flight to stop; "notEditing" when none is.
std::expected<OverlayEditState, OverlayEditRefusal> cancel_pending_operation(OverlayEditorHost& host,
                                                                            const PlacementServices& services);
// Ends the placement whose draft has `edit_id`, recording no reason; "conflict" for any other id.
std::expected<OverlayEditState, OverlayEditRefusal> discard_current_placement(OverlayEditorHost& host,
                                                                             std::string_view edit_id,
                                                                             const PlacementServices& services);
// The main window may always call; the editor window only while a draft exists.
std::optional<OverlayEditRefusal> check_edit_caller(OverlayEditorHost& host, std::string_view window_label);

}  // namespace zv::overlays
