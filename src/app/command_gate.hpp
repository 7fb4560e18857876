#pragma once

// The invoke handler the shell calls for every application command: it admits
// or refuses the call by the calling window, and refuses everything during the
// recovery boot, before the dispatcher sees the name.

#include "app/command.hpp"

#include <functional>
#include <string_view>

namespace zv::app {

struct Services;

// Placed with the application's services when the recovery boot begins; never removed.
struct RecoveryBootMarker {};

inline constexpr std::string_view kOverlayEditorLabel = "divuved-overlay-editor";

// The five editing commands the overlay editor window may call.
bool overlay_editor_may_call(std::string_view command) noexcept;

// True once the call has been refused or handed on and taken; false when the
// dispatcher did not know the name (the shell then refuses it).
bool command_gate(const Services& services, Invocation&& inv, const std::function<bool(Invocation&&)>& dispatch);

}  // namespace zv::app
