/*
 * Turns the saved bindings into a list of bound actions, arms each with an idle press state, and
 * decides from that state and the time when a held button fires.
 */
#include "programmes/button_watch.hpp"

#include <chrono>
#include <utility>

namespace zv::programmes {

std::uint8_t programme_action_code(ProgrammeButtonAction action) {
    return action == ProgrammeButtonAction::repeat ? 1 : 2;
}

std::vector<BindingEntry> collect_programme_bindings(const ProgramBindings& bindings) {
    std::vector<BindingEntry> entries;
    for (const auto action : {ProgrammeButtonAction::repeat, ProgrammeButtonAction::skip}) {
        if (const auto& slot = bindings.slot(action)) {
            entries.push_back(BindingEntry{slot->device_stable_id, slot->control_id, action});
        }
    }
    return entries;
}

std::vector<ButtonWatch> arm_programme_bindings(std::vector<BindingEntry> entries) {
    std::vector<ButtonWatch> watches;
    watches.reserve(entries.size());
    for (auto& entry : entries) watches.push_back(ButtonWatch{std::move(entry), PressState{}});
    return watches;
}

// Pressed at 5000 ms, the button gives false at 5999, true at 6000, and false again at 6001
// because the kind is then fired.
bool fire_pending_press(PressState& press, core::MonotonicTime now) {
    if (press.kind != PressState::Kind::pressed || now < press.since) return false;
    if (now - press.since < std::chrono::milliseconds(kHoldMs)) return false;
    press.kind = PressState::Kind::fired;
    return true;
}

}  // namespace zv::programmes
