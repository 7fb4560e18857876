#pragma once

// Why placing overlays in game is refused or why a placement ended: one
// vocabulary for the edit session, its commands, its window, the placement
// shortcut and the placement context, with the text the front end gets, the
// name logs show and the sentence the shortcut logs.

#include <cstdint>
#include <optional>
#include <string_view>

#include "readout/scene/scene_store_error.hpp"

namespace zv::overlays {

enum class OverlayEditRefusal : std::uint8_t {
    PermissionDenied = 0,
    UnsupportedPlatform = 1,
    SourceInactive = 2,
    SourceStale = 3,
    ViewportUnavailable = 4,
    DisplayUnverified = 5,
    ContextLost = 6,
    SceneChanged = 7,
    InvalidRequest = 8,
    InvalidGeometry = 9,
    Conflict = 10,
    Busy = 11,
    NotEditing = 12,
    Deadline = 13,
    Cancelled = 14,
    Unavailable = 15,
    WindowClosed = 16,
    LiveRestarted = 17,
    OverlaysHidden = 18,
    NoScene = 19,
};

inline constexpr std::size_t overlay_edit_refusal_count = 20;

// "permissionDenied", "sourceStale", ...
std::string_view overlay_edit_refusal_code(OverlayEditRefusal refusal);
// The JSON text: the code quoted, or null for no refusal.
std::string overlay_edit_refusal_json(std::optional<OverlayEditRefusal> refusal);
// `PermissionDenied`, `SourceStale`, ...
std::string_view overlay_edit_refusal_name(OverlayEditRefusal refusal);
// What the placement shortcut logs; "placing could not start" unless the
// code has a sentence of its own.
std::string_view overlay_edit_refusal_sentence(OverlayEditRefusal refusal);

// A scene store failure as the editor passes it on: a revision conflict is a
// conflict, a write its own check refused lost its context, and every other
// failure leaves the store unavailable to the editor.
OverlayEditRefusal overlay_edit_refusal_of(readout::SceneStoreError error);

}  // namespace zv::overlays
