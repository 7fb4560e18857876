/*
 * Gives the button listener its way into the running services: activity checks and button actions
 * go to the programme functions, push-to-talk controls are handed over as control bindings, and
 * binding changes are announced to the front end. The host keeps only a reference to the services,
 * so they must outlive it.
 */
#include "app/programme_button_host.hpp"

#include "programmes/action_commands.hpp"
#include "app/services.hpp"
#include "core/log.hpp"
#include "programmes/bindings_notice.hpp"
#include "voice/voice_commands.hpp"

#include <exception>

namespace zv::app {

bool AppButtonHost::held_button_programme_active() { return programmes::held_button_programme_active(services_.programmes); }

programmes::HeldButtonOutcome AppButtonHost::held_button_act(programmes::ProgrammeButtonAction action) {
    return programmes::held_button_act(services_.programmes, action);
}

std::vector<programmes::ControlBinding> AppButtonHost::push_to_talk_bindings() {
    std::vector<programmes::ControlBinding> bindings;
    for (auto& control : voice::current_push_to_talk_control(services_.voice)) {
        bindings.push_back({std::move(control.device_stable_id), std::move(control.control_id)});
    }
    return bindings;
}

void AppButtonHost::emit_bindings_change(programmes::BindingsChangeReason reason) {
    const auto front_end = services_.programmes.front_end.get();
    // With no front end, or one whose emit callback is unset, the notice is dropped without a log
    // line.
    if (!front_end || !front_end->emit) return;
    try {
        programmes::emit_bindings_changed(*front_end, reason);
    } catch (const std::exception& error) {
        core::log::logger<"program::bindings">()->warn("[programme] could not emit the bindings change: {}",
                                                       error.what());
    }
}

}  // namespace zv::app
