#pragma once

// Tells every window that the programme button bindings or their detection
// changed, so that the front end reads them again.

#include "programmes/front_end.hpp"

#include <cstdint>
#include <string_view>

namespace zv::programmes {

// Codes as the button listener queues them.
enum class BindingsChangeReason : std::uint8_t { saved, detecting, detected, rejected, expired, failed, input_lost };

inline constexpr std::string_view kBindingsChangedEvent = "divuved-program-bindings-changed";

// The word sent for a code; a code outside the list is sent as "saved".
std::string_view bindings_change_word(BindingsChangeReason reason);

// Emits {"reason": word} to every window; without a desktop side, nothing.
void emit_bindings_changed(const ProgrammeFrontEnd& front_end, BindingsChangeReason reason);

}  // namespace zv::programmes
