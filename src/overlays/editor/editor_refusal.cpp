/*
 * Maps each refusal to its code, log name and sentence through one table, so the three texts can't
 * drift apart between separate switches. The public accessors go through a lookup that also covers
 * values outside the enum. The JSON form is built from the code, and scene store errors are folded
 * into the same set of refusals.
 */
#include "overlays/editor/editor_refusal.hpp"

#include <array>
#include <string>

#include "overlays/controller/runtime_status.hpp"

namespace zv::overlays {
namespace {

// Holds views, not copies, so the text behind each row must last as long as the table, which is
// static.
struct RefusalText {
    std::string_view code;
    std::string_view name;
    std::string_view sentence;
};

constexpr std::string_view kCouldNotStart = "placing could not start";

// A window refused and a write that lost its context answer with the codes
// the overlay commands and the scene store answer with.
const std::array<RefusalText, overlay_edit_refusal_count>& editor_refusal_texts() {
    // Rows are found by position, so their order must follow the enum's values: Busy is 11 and
    // sits in the twelfth row. A new refusal needs its row at the same index and a higher count; a
    // row left out would still compile and leave empty texts at the end.
    static const std::array<RefusalText, overlay_edit_refusal_count> texts = {{
        {overlay_refusal_text(OverlayRefusal::PermissionDenied), "PermissionDenied", kCouldNotStart},
        {"unsupportedPlatform", "UnsupportedPlatform", "placing needs Windows"},
        {"sourceInactive", "SourceInactive", "overlays are off or no session is open"},
        {"sourceStale", "SourceStale", "the simulator's data stopped updating"},
        {"viewportUnavailable", "ViewportUnavailable", "no supported simulator window is in front"},
        {"displayUnverified", "DisplayUnverified", "the simulator is not in a borderless window"},
        {readout::scene_store_error_code(readout::SceneStoreError::WriteContextLost), "ContextLost", kCouldNotStart},
        {"sceneChanged", "SceneChanged", kCouldNotStart},
        {"invalidRequest", "InvalidRequest", kCouldNotStart},
        {"invalidGeometry", "InvalidGeometry", kCouldNotStart},
        {"conflict", "Conflict", kCouldNotStart},
        {"busy", "Busy", "a placement call is still running"},
        {"notEditing", "NotEditing", kCouldNotStart},
        {"deadline", "Deadline", kCouldNotStart},
        {"cancelled", "Cancelled", kCouldNotStart},
        {"unavailable", "Unavailable", kCouldNotStart},
        {"windowClosed", "WindowClosed", kCouldNotStart},
        {"liveRestarted", "LiveRestarted", kCouldNotStart},
        {"overlaysHidden", "OverlaysHidden", kCouldNotStart},
        {"noScene", "NoScene", "no scene is assigned to this kind of session"},
    }};
    return texts;
}

const RefusalText& texts_of(OverlayEditRefusal refusal) {
    const auto& texts = editor_refusal_texts();
    const auto i = static_cast<std::size_t>(refusal);
    // A value cast from outside the enum, such as 25, reads the Unavailable row (15) instead of
    // running past the array.
    return texts[i < texts.size() ? i : static_cast<std::size_t>(OverlayEditRefusal::Unavailable)];
}

}  // namespace

std::string_view overlay_edit_refusal_code(OverlayEditRefusal refusal) { return texts_of(refusal).code; }

std::string overlay_edit_refusal_json(std::optional<OverlayEditRefusal> refusal) {
    if (!refusal) return "null";
    // Nothing is escaped, so codes must stay free of quotes and backslashes. Busy gives the six
    // characters "busy" with its quotes.
    std::string out = "\"";
    out += overlay_edit_refusal_code(*refusal);
    out += '"';
    return out;
}

std::string_view overlay_edit_refusal_name(OverlayEditRefusal refusal) { return texts_of(refusal).name; }

std::string_view overlay_edit_refusal_sentence(OverlayEditRefusal refusal) { return texts_of(refusal).sentence; }

OverlayEditRefusal overlay_edit_refusal_of(readout::SceneStoreError error) {
    switch (error) {
        case readout::SceneStoreError::RevisionConflict: return OverlayEditRefusal::Conflict;
        case readout::SceneStoreError::WriteContextLost: return OverlayEditRefusal::ContextLost;
        // Being the default, this also takes in any store error added later, which then needs its
        // own case if the editor should tell it apart.
        default: return OverlayEditRefusal::Unavailable;
    }
}

}  // namespace zv::overlays
