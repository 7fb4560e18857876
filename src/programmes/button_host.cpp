/*
 * Connects the button listener to the programme actions, the push-to-talk control and the front
 * end by forwarding its calls; an unset push-to-talk source yields an empty list.
 */
#include "programmes/button_host.hpp"

#include "core/log_fmt.hpp"
#include "programmes/action_commands.hpp"
#include "programmes/bindings_notice.hpp"

#include <exception>

namespace zv::programmes {

// The qualifier reaches the free function; the bare name would find this member first.
bool RecordButtonHost::held_button_programme_active() { return programmes::held_button_programme_active(services_); }

HeldButtonOutcome RecordButtonHost::held_button_act(ProgrammeButtonAction action) {
    return programmes::held_button_act(services_, action);
}

std::vector<ControlBinding> RecordButtonHost::push_to_talk_bindings() {
    return push_to_talk_ ? push_to_talk_() : std::vector<ControlBinding>{};
}

void RecordButtonHost::emit_bindings_change(BindingsChangeReason reason) {
    const auto front_end = services_.front_end.get();
    if (!front_end || !front_end->emit) return;
    // A std::exception from the emit is logged and ends here, so the calling listener carries on.
    try {
        emit_bindings_changed(*front_end, reason);
    } catch (const std::exception& error) {
        core::log::logger<"program::bindings">()->warn("[programme] could not emit the bindings change: {}",
                                                       error.what());
    }
}

}  // namespace zv::programmes
