#include "app/command_gate.hpp"

#include "app/services.hpp"

#include <algorithm>
#include <array>

namespace zv::app {

bool overlay_editor_may_call(std::string_view command) noexcept {
    static constexpr std::array<std::string_view, 5> kEditing = {
        "undo_overlay_edit", "update_overlay_edit", "commit_overlay_edit", "discard_overlay_edit",
        "get_overlay_edit_state"};
    return std::find(kEditing.begin(), kEditing.end(), command) != kEditing.end();
}

bool command_gate(const Services& services, Invocation&& inv, const std::function<bool(Invocation&&)>& dispatch) {
    const bool admitted = !services.start.recovery_boot.held() &&
                          (inv.window_label == shell::kMainWindowLabel ||
                           (inv.window_label == kOverlayEditorLabel && overlay_editor_may_call(inv.command)));
    if (!admitted) {
        inv.responder.reject(Json("permissionDenied"));
        return true;
    }
    return dispatch(std::move(inv));
}

}  // namespace zv::app
